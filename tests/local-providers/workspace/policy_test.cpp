#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "local-providers/workspace/checked_open.hpp"
#include "local-providers/workspace/digest.hpp"
#include "local-providers/workspace/messages.hpp"
#include "local-providers/workspace/path_rules.hpp"
#include "local-providers/workspace/secret_names.hpp"
#include "tests/local-providers/workspace/temp_folder.hpp"

namespace orv::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

EngineError invalid(std::string_view message) { return new_engine_error(EngineErrorKind::InvalidRequest, message); }

TEST(RelativePath, NamesTable) {
  struct Case {
    std::string text;
    bool allowed;
  };
  std::string long_ok = "p";
  while (long_ok.size() + 2 <= 4095) long_ok += "/p";
  ASSERT_EQ(long_ok.size(), 4095u);
  long_ok += "q";  // 4096 bytes, last piece "pq"
  const Case cases[] = {
      {"", true},
      {"a", true},
      {"src/main.cpp", true},
      {"COM0", true},
      {".gitignore", true},
      {"a~b", true},
      {"con1.txt", true},
      {"console", true},
      {"Папка/файл.txt", true},
      {long_ok, true},
      {long_ok + "x", false},
      {"a//b", false},
      {"/a", false},
      {"a/", false},
      {"./a", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {"a\\b", false},
      {"C:x", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\u0085b", false},
      {".git", false},
      {".GIT/config", false},
      {".git/config", false},
      {"src/.git./HEAD", false},
      {"src/.Git /HEAD", false},
      {"nul", false},
      {"NUL.txt", false},
      {"Com1.log", false},
      {"aux .c", false},
      {"CONOUT$", false},
      {"conin$.x", false},
      {"lpt9.txt", false},
      {"PROGRA~1/x", false},
      {"report~12.docx", false},
      {"name.", false},
      {"name ", false},
  };
  for (const Case& c : cases) {
    auto pieces = check_relative_path(c.text);
    EXPECT_EQ(pieces.has_value(), c.allowed) << c.text.substr(0, 60);
    if (!pieces) {
      EXPECT_EQ(pieces.error(), invalid(kPathNotAllowed));
    }
  }
  EXPECT_EQ(*check_relative_path("a/b c/d"), (std::vector<std::string>{"a", "b c", "d"}));
  EXPECT_TRUE(check_relative_path("")->empty());
}

TEST(NameRules, GitReservedAndAliasNames) {
  for (std::string_view git : {".git", ".GIT", ".Git", ".git.", ".git ..  "}) EXPECT_TRUE(is_git_name(git)) << git;
  for (std::string_view other : {".gitignore", "git", ".git-x", "x.git", ".gi t"}) EXPECT_FALSE(is_git_name(other)) << other;
  for (std::string_view alias : {"PROGRA~1", "x~0", "~12"}) EXPECT_TRUE(is_short_name_alias(alias)) << alias;
  for (std::string_view other : {"a~", "a~1b", "~x", "plain"}) EXPECT_FALSE(is_short_name_alias(other)) << other;
  for (std::string_view reserved : {"CON", "prn", "Aux.h", "nul.tar.gz", "COM9", "lpt1", "report~12.docx", "a.", "a "}) {
    EXPECT_TRUE(is_reserved_name(reserved)) << reserved;
  }
  for (std::string_view plain : {"COM0", "LPT0", "CON1", "console", "COM10", "a~b.txt", "nulls"}) {
    EXPECT_FALSE(is_reserved_name(plain)) << plain;
  }
}

TEST(SecretNames, Table) {
  for (std::string_view secret : {".ENV", ".env", ".envrc", ".netrc", ".git-credentials", "Id_RSA.pub", "id_ed25519_work",
                                  "server.PEM", "backup.tfstate", ".pem", "my-secrets.txt", "aws_credentials",
                                  "db_private_key.txt", ".env.local. ", ".env.production", "KUBECONFIG", "vault.kdbx",
                                  "СЕКРЕТ.key", "terraform.tfstate"}) {
    EXPECT_TRUE(is_secret_file_name(secret)) << secret;
  }
  for (std::string_view plain : {"environment.ts", "keys.txt", "README.md", ".envy", "id-rsa", "keystore.txt", "pem"}) {
    EXPECT_FALSE(is_secret_file_name(plain)) << plain;
  }
  EXPECT_TRUE(path_has_secret_name("Secrets/notes.md"));
  EXPECT_TRUE(path_has_secret_name("a/b/.env"));
  EXPECT_FALSE(path_has_secret_name("src/main.cpp"));
  EXPECT_FALSE(path_has_secret_name(""));
}

TEST(SecretContent, PrivateKeyArmour) {
  EXPECT_TRUE(holds_private_key("notes\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n"));
  EXPECT_TRUE(holds_private_key("x-----BEGIN PGP PRIVATE KEY BLOCK-----y"));
  EXPECT_TRUE(holds_private_key("\xff\xfe" "-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_FALSE(holds_private_key("-----begin rsa private key-----"));
  EXPECT_FALSE(holds_private_key("-----BEGIN PUBLIC KEY-----"));
  EXPECT_FALSE(holds_private_key("PRIVATE KEY----"));
}

TEST(Digest, Sha256Hex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A folder with links of every kind.
struct LinkFixture {
  TempFolder temp;
  fs::path root = temp.folder("proj");
  LinkFixture() {
    temp.write("proj/a.txt", "inside");
    temp.write("proj/src/main.cpp", "int main() {}");
    temp.write("proj/.git/config", "[core]");
    temp.write("outside/marker.txt", "OUTSIDE");
    temp.folder("PROJ");
    temp.write("PROJ/a.txt", "sibling");
    fs::create_symlink("a.txt", root / "in_in");
    fs::create_symlink("src", root / "in_dir");
    fs::create_symlink("../outside/marker.txt", root / "in_out");
    fs::create_symlink("nowhere", root / "dangling");
    fs::create_symlink("loop_b", root / "loop_a");
    fs::create_symlink("loop_a", root / "loop_b");
    fs::create_symlink(".git", root / "to_git");
    fs::create_symlink(".git/config", root / "to_git_config");
  }
};

TEST(ResolveInFolder, LinksFixture) {
  LinkFixture f;
  struct Case {
    std::string text;
    std::optional<fs::path> resolves_to;
    std::string_view error;
  };
  const Case cases[] = {
      {"", f.root, ""},
      {"a.txt", f.root / "a.txt", ""},
      {"in_in", f.root / "a.txt", ""},
      {"in_dir/main.cpp", f.root / "src/main.cpp", ""},
      {"in_out", std::nullopt, kLeadsOut},
      {"dangling", std::nullopt, kNoSuchEntry},
      {"missing.txt", std::nullopt, kNoSuchEntry},
      {"loop_a", std::nullopt, kNoSuchEntry},
      {"to_git", std::nullopt, kRepositoryFiles},
      {"to_git_config", std::nullopt, kRepositoryFiles},
      {".git/config", std::nullopt, kPathNotAllowed},
  };
  for (const Case& c : cases) {
    auto r = resolve_in_folder(f.root, c.text);
    if (c.resolves_to) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.resolves_to) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text << " resolved to " << *r;
      EXPECT_EQ(r.error(), invalid(c.error)) << c.text;
    }
  }
}

TEST(InsideFolder, ComparesExactComponents) {
  const fs::path root = "/x/proj";
  EXPECT_TRUE(check_inside_folder(root, "/x/proj").has_value());
  EXPECT_TRUE(check_inside_folder(root, "/x/proj/a/b").has_value());
  EXPECT_EQ(check_inside_folder(root, "/x/PROJ/a").error(), invalid(kLeadsOut));
  EXPECT_EQ(check_inside_folder(root, "/x/projects/a").error(), invalid(kLeadsOut));
  EXPECT_EQ(check_inside_folder(root, "/x").error(), invalid(kLeadsOut));
  EXPECT_EQ(check_inside_folder(root, "/x/proj/src/.git/HEAD").error(), invalid(kRepositoryFiles));
  EXPECT_EQ(check_inside_folder(root, "/x/proj/NUL").error(), invalid(kRepositoryFiles));

  EXPECT_EQ(display_path(root, "/x/proj"), std::optional<std::string>(""));
  EXPECT_EQ(display_path(root, "/x/proj/a/b.txt"), std::optional<std::string>("a/b.txt"));
  EXPECT_EQ(display_path(root, "/x/other"), std::nullopt);
  EXPECT_EQ(display_path(root, "/x/proj/bad\xff"), std::nullopt);
}

TEST(FinalPath, Table) {
  const fs::path root = "/x/proj";
  struct Case {
    fs::path path;
    SecretTest secrets;
    std::optional<EngineError> error;
  };
  const EngineError secret = new_engine_error(EngineErrorKind::ToolDenied, kHoldsSecret);
  const Case cases[] = {
      {"/x/proj/a.txt", SecretTest::Apply, std::nullopt},
      {"/x/proj/.env", SecretTest::Skip, std::nullopt},
      {"/x/proj/.env", SecretTest::Apply, secret},
      {"/x/proj/Secrets/notes.md", SecretTest::Apply, secret},
      // A case-blind test would take the sibling for the root.
      {"/x/PROJ/a.txt", SecretTest::Apply, invalid(kLeadsOut)},
      {"/x/proj", SecretTest::Apply, invalid(kLeadsOut)},
      {"/x/projx/a", SecretTest::Apply, invalid(kLeadsOut)},
      {"/x/proj/.git/config", SecretTest::Apply, invalid(kPathNotAllowed)},
      {"/x/proj/src/com1", SecretTest::Apply, invalid(kPathNotAllowed)},
  };
  for (const Case& c : cases) {
    auto r = check_final_path(root, c.path, c.secrets);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error(), *c.error) << c.path;
    } else {
      EXPECT_TRUE(r.has_value()) << c.path << ": " << r.error();
    }
  }
}

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(OpenCheckedFile, OpensOnlyTheRegularFileNamed) {
  LinkFixture f;
  auto path = resolve_in_folder(f.root, "a.txt");
  ASSERT_TRUE(path.has_value());
  auto file = open_checked_file(f.root, "a.txt", *path);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->size, 6u);
  EXPECT_EQ(read_all(file->fd.get()), "inside");
  EXPECT_TRUE(::fcntl(file->fd.get(), F_GETFD) & FD_CLOEXEC);

  // Through an inside link: the final path is the target, as resolved.
  auto via_link = resolve_in_folder(f.root, "in_in");
  ASSERT_TRUE(via_link.has_value());
  EXPECT_TRUE(open_checked_file(f.root, "in_in", *via_link).has_value());

  // A folder, and a FIFO (which must not block the thread).
  auto folder = resolve_in_folder(f.root, "src");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(open_checked_file(f.root, "src", *folder).error(), invalid(kNotAFile));
  ASSERT_EQ(::mkfifo((f.root / "pipe").c_str(), 0600), 0);
  auto fifo = resolve_in_folder(f.root, "pipe");
  ASSERT_TRUE(fifo.has_value());
  EXPECT_EQ(open_checked_file(f.root, "pipe", *fifo).error(), invalid(kNotAFile));

  // Gone after resolution.
  auto gone = resolve_in_folder(f.root, "src/main.cpp");
  ASSERT_TRUE(gone.has_value());
  fs::remove(*gone);
  EXPECT_EQ(open_checked_file(f.root, "src/main.cpp", *gone).error(), invalid(kNotAFile));
}

TEST(OpenCheckedFile, ALinkSwappedInAfterResolutionIsRefused) {
  LinkFixture f;
  for (std::string_view target : {"../outside/marker.txt", "src/main.cpp"}) {
    f.temp.write("proj/a.txt", "inside");
    auto path = resolve_in_folder(f.root, "a.txt");
    ASSERT_TRUE(path.has_value());
    fs::remove(f.root / "a.txt");
    fs::create_symlink(target, f.root / "a.txt");
    auto file = open_checked_file(f.root, "a.txt", *path);
    ASSERT_FALSE(file.has_value()) << target;
    EXPECT_EQ(file.error(), invalid(kChangedWhileRead)) << target;
    fs::remove(f.root / "a.txt");
  }
  // A parent folder swapped for a link to outside: the descriptor is the
  // outside file, and the second resolution sees where the name leads now.
  f.temp.write("proj/sub/b.txt", "inner");
  auto path = resolve_in_folder(f.root, "sub/b.txt");
  ASSERT_TRUE(path.has_value());
  fs::rename(f.root / "sub", f.root / "sub_old");
  fs::create_symlink("../outside", f.root / "sub");
  f.temp.write("outside/b.txt", "OUTSIDE");
  auto file = open_checked_file(f.root, "sub/b.txt", *path);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), invalid(kLeadsOut));
}

}  // namespace
}  // namespace orv::workspace
