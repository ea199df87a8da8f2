#include <gtest/gtest.h>

#include <sys/stat.h>

#include "local-providers/workspace/views.hpp"
#include "tests/local-providers/workspace/git_fixture.hpp"

namespace orv::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

TEST(Preview, SizeBoundsAndKinds) {
  TempFolder temp;
  const auto folder = testing::open_folder_at(temp.path(), false);
  temp.write("whole.txt", std::string(262143, 'a') + "\n");
  temp.write("over.txt", std::string(1000, 'a') + "\n" + std::string(262144, 'b'));
  temp.write("zero-8192.txt", std::string(8191, 'a') + '\0');
  temp.write("zero-8193.txt", std::string(8192, 'a') + '\0');
  temp.write("key.txt", "x\n-----BEGIN OPENSSH PRIVATE KEY-----\n");
  temp.write("bad.txt", "a\xff" "b");
  auto whole = preview_file(folder, "whole.txt");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->kind, PreviewKind::Text);
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->content->size(), 262144u);
  auto over = preview_file(folder, "over.txt");
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(over->truncated);
  EXPECT_EQ(over->content, std::string(1000, 'a') + "\n");
  EXPECT_EQ(over->size_bytes, 263145u);
  EXPECT_EQ(preview_file(folder, "zero-8192.txt")->kind, PreviewKind::Binary);
  EXPECT_EQ(preview_file(folder, "zero-8193.txt")->kind, PreviewKind::Text);
  auto key = preview_file(folder, "key.txt");
  EXPECT_EQ(key->kind, PreviewKind::Sensitive);
  EXPECT_EQ(key->content, std::nullopt);
  EXPECT_EQ(preview_file(folder, "bad.txt")->content, "a\xEF\xBF\xBD" "b");
}

TEST(Preview, SecretNamesAreNeverOpenedAndSpecialFilesRefused) {
  TempFolder temp;
  const auto folder = testing::open_folder_at(temp.path(), false);
  temp.write(".env", "TOKEN=1");
  // Unreadable to its owner: opening it would fail, so success shows it is
  // never opened (root reads anyway; the FIFO below proves it for root).
  ::chmod((temp / ".env").c_str(), 0);
  auto env = preview_file(folder, ".env");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->kind, PreviewKind::Sensitive);
  EXPECT_EQ(env->size_bytes, 7u);
  EXPECT_EQ(env->content, std::nullopt);
  temp.folder("f");
  ASSERT_EQ(::mkfifo((temp / "f/.env").c_str(), 0600), 0);
  auto fifo_env = preview_file(folder, "f/.env");  // would block if opened
  ASSERT_TRUE(fifo_env.has_value());
  EXPECT_EQ(fifo_env->kind, PreviewKind::Sensitive);
  ASSERT_EQ(::mkfifo((temp / "f/pipe.txt").c_str(), 0600), 0);
  auto fifo = preview_file(folder, "f/pipe.txt");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message, "this is not a file");
  EXPECT_EQ(preview_file(folder, "/dev/null").error().message, "this path is not allowed");
  EXPECT_EQ(preview_json(*env), R"({"path":".env","size_bytes":7,"kind":"sensitive","content":null,"truncated":false})");
}

TEST(OneFileRule, Table) {
  struct Case {
    std::string_view output;
    bool passes;
  };
  const Case cases[] = {
      {"", true},
      {"diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n", true},
      {"diff --git a/f b/f\nnew file mode 100644\n--- /dev/null\n+++ b/f\t\n@@ -0,0 +1 @@\n+a\n", true},
      {"diff --git a/f b/f\nBinary files a/f and b/f differ\n", true},
      {"diff --git a/f b/f\n@@ -1 +1 @@\n--- a/other\n", true},  // inside the body
      {"index 1..2\ndiff --git a/f b/f\n", false},
      {"diff --git a/g b/g\n", false},
      {"diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n+x\ndiff --git a/f b/f\n", false},
      {"diff --git a/f b/f\nrename from g\nrename to f\n", false},
      {"diff --git a/f b/f\ncopy from g\n", false},
      {"diff --git a/f b/f\n--- a/g\n+++ b/f\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_is_of_one_file(c.output, "f"), c.passes) << c.output;
}

class Diff : public ::testing::Test {
 protected:
  void SetUp() override { options.scratch_root = scratch.path(); }
  Result<FolderChanges> diff(std::optional<std::string> path) {
    return git_diff_file(testing::open_folder_at(temp.path()), path, options);
  }
  std::string refusal(std::optional<std::string> path) {
    auto d = diff(std::move(path));
    return d ? "no refusal" : d.error().message;
  }
  TempFolder temp;
  TempFolder scratch;
  GitRunnerOptions options;
};

TEST_F(Diff, OutsideARepositoryAndWithoutAPath) {
  auto none = diff(std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(changes_json(*none), R"({"git":false,"changes":[],"file":null})");
  testing::git_init(temp.path());
  temp.write("new file", "x");
  temp.write(".env", "x");
  auto status = diff(std::nullopt);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(changes_json(*status),
            R"({"git":true,"changes":[{"path":".env","mark":"?","sensitive":true},)"
            R"({"path":"new file","mark":"?","sensitive":false}],"file":null})");
}

TEST_F(Diff, UntrackedFilesGetAMadeUpDiff) {
  testing::git_init(temp.path());
  temp.write("empty", "");
  temp.write("two", "a\r\nb");
  temp.write("bin", std::string("\0x", 2));
  temp.write("key.txt", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n");
  EXPECT_EQ(diff("empty")->file->diff, "--- /dev/null\n+++ b/empty\n@@ -0,0 +1,0 @@\n");
  EXPECT_EQ(diff("two")->file->diff, "--- /dev/null\n+++ b/two\n@@ -0,0 +1,2 @@\n+a\n+b\n");
  EXPECT_EQ(diff("bin")->file->diff, "--- /dev/null\n+++ b/bin\n@@ -0,0 +1,0 @@\n");
  EXPECT_EQ(refusal("key.txt"), kSecretChanges);
  EXPECT_EQ(refusal(".env"), kSecretChanges);
  EXPECT_EQ(refusal("secrets/x"), kSecretChanges);
}

TEST_F(Diff, TrackedFilesThroughGit) {
  testing::git_init(temp.path());
  temp.write("same.txt", "s\n");
  temp.write("edit.txt", "one\n");
  temp.write("gone.txt", "g\n");
  temp.write("old.txt", "r\n");
  temp.write("dir/x", "x\n");
  temp.write("keyed.txt", "k\n");
  fs::create_symlink("same.txt", temp / "link.txt");
  testing::git_commit_all(temp.path());
  temp.write("edit.txt", "two\n");
  temp.write("keyed.txt", "-----BEGIN EC PRIVATE KEY-----\n");
  fs::remove(temp / "gone.txt");
  testing::sh(temp.path(), "git mv old.txt new.txt");

  auto same = diff("same.txt");
  ASSERT_TRUE(same.has_value()) << same.error().message;
  EXPECT_EQ(same->file->diff, "");
  EXPECT_FALSE(same->file->truncated);
  auto edit = diff("edit.txt");
  ASSERT_TRUE(edit.has_value());
  EXPECT_TRUE(edit->file->diff.starts_with("diff --git a/edit.txt b/edit.txt\n")) << edit->file->diff;
  EXPECT_NE(edit->file->diff.find("\n-one\n+two\n"), std::string::npos);
  auto gone = diff("gone.txt");
  ASSERT_TRUE(gone.has_value()) << gone.error().message;
  EXPECT_NE(gone->file->diff.find("deleted file mode"), std::string::npos);
  EXPECT_EQ(refusal("missing.txt"), "no such file or folder");
  EXPECT_EQ(refusal("dir"), kOneFileOnly);
  EXPECT_EQ(refusal("link.txt"), kOneFileOnly);
  // A path-limited diff of a moved file shows it as new; the one-file rule
  // refuses git output that names the other path.
  auto moved = diff("new.txt");
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_NE(moved->file->diff.find("new file mode"), std::string::npos) << moved->file->diff;
  EXPECT_EQ(refusal("keyed.txt"), kSecretChanges);
  EXPECT_EQ(refusal("a/../edit.txt"), "this path is not allowed");
}

TEST_F(Diff, ARepositoryWithoutCommitsDiffsAgainstTheIndex) {
  testing::git_init(temp.path());
  temp.write("staged.txt", "one\n");
  testing::sh(temp.path(), "git add staged.txt");
  temp.write("staged.txt", "one\ntwo\n");
  auto d = diff("staged.txt");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_NE(d->file->diff.find("\n+two\n"), std::string::npos) << d->file->diff;
  ASSERT_EQ(d->changes.size(), 1u);
  EXPECT_EQ(d->changes[0].letter, 'A');
}

}  // namespace
}  // namespace orv::workspace
