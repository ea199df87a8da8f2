// The assistant's file tools on real folders: the read limits, the rules of
// a prepared write or edit, and the apply with its re-checks, its walk
// through real folders only and its all-or-nothing replacement.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "local-providers/workspace/digest.hpp"
#include "local-providers/workspace/file_tools.hpp"
#include "local-providers/workspace/messages.hpp"
#include "tests/local-providers/workspace/temp_folder.hpp"

namespace orv::workspace {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool holds_temp_file(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(kTempPrefix)) return true;
  }
  return false;
}

class FileTools : public ::testing::Test {
 protected:
  FileTools() {
    root_ = temp_.folder("proj");
    folder_.id = 1;
    folder_.name = "proj";
    folder_.root = root_;
    folder_.picked = root_;
    folder_.home = temp_.path();
    auto [tx, rx] = rt::watch_channel<bool>(false);
    revoke_ = std::move(tx);
    revoked_ = std::move(rx);
  }

  // Prepares a write and applies it at once.
  Result<Written> write(std::string_view path, std::string content, std::optional<std::string> base = std::nullopt) {
    auto change = prepare_write_task(folder_, path, std::move(content), std::move(base));
    if (!change) return std::unexpected(change.error());
    return apply_change_task(folder_, revoked_, *change);
  }

  testing::TempFolder temp_;
  fs::path root_;
  OpenFolder folder_;
  rt::WatchSender<bool> revoke_ = rt::watch_channel<bool>(false).first;
  RevokedFlag revoked_ = rt::watch_channel<bool>(false).second;
};

void expect_error(const auto& result, EngineErrorKind kind, std::string_view message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().message, message);
}

// ---- Reading ----

TEST_F(FileTools, ReadLimits) {
  // 300,000 bytes of 100-byte lines: the text stops after the last line feed
  // within the first 262,144 bytes.
  std::string lines;
  while (lines.size() < 300'000) lines += std::string(99, 'x') + "\n";
  lines.resize(300'000);
  temp_.write("proj/big.txt", lines);
  auto big = read_file_task(folder_, "big.txt");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->size_bytes, 300'000u);
  EXPECT_TRUE(big->truncated);
  ASSERT_TRUE(big->content);
  EXPECT_EQ(big->content->size(), 262'100u);
  EXPECT_EQ(big->content->back(), '\n');
  EXPECT_EQ(big->sha256, sha256_hex(lines));

  temp_.write("proj/huge.txt", std::string(2'097'152, 'y'));
  auto huge = read_file_task(folder_, "huge.txt");
  ASSERT_TRUE(huge) << huge.error();
  EXPECT_EQ(huge->size_bytes, 2'097'152u);
  EXPECT_FALSE(huge->sha256);
  EXPECT_TRUE(huge->truncated);
  EXPECT_EQ(huge->content->size(), 262'144u);  // no line feed to cut at

  temp_.write("proj/small.txt", "one\ntwo");
  auto small = read_file_task(folder_, "small.txt");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->content, "one\ntwo");
  EXPECT_FALSE(small->truncated);
  EXPECT_EQ(small->path, "small.txt");
}

TEST_F(FileTools, ZeroByteWithinTheFirst8192BytesMeansBinary) {
  for (const auto& [offset, binary] : {std::pair{8191u, true}, std::pair{8192u, false}}) {
    std::string bytes(9000, 'a');
    bytes[offset] = '\0';
    temp_.write("proj/z.bin", bytes);
    auto file = read_file_task(folder_, "z.bin");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->binary, binary) << offset;
    EXPECT_EQ(file->content.has_value(), !binary) << offset;
    EXPECT_EQ(file->sha256, sha256_hex(bytes));
  }
}

TEST_F(FileTools, ReadRefusesSecretsFifosAndLinksOut) {
  temp_.write("proj/.env", "A=1");
  temp_.write("proj/key.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n");
  temp_.write("outside.txt", "outside");
  fs::create_symlink("../outside.txt", root_ / "out.txt");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  expect_error(read_file_task(folder_, ".env"), EngineErrorKind::ToolDenied, kHoldsSecret);
  expect_error(read_file_task(folder_, "key.txt"), EngineErrorKind::ToolDenied, kHoldsSecret);
  expect_error(read_file_task(folder_, "out.txt"), EngineErrorKind::InvalidRequest, kLeadsOut);
  expect_error(read_file_task(folder_, "pipe"), EngineErrorKind::InvalidRequest, kNotAFile);  // never blocks
}

// ---- Preparing a write ----

TEST_F(FileTools, WriteRules) {
  temp_.write("proj/old.txt", "old");
  const std::string base = sha256_hex("old");
  std::string upper = base;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string path;
    std::string content;
    std::optional<std::string> base;
    std::optional<std::string_view> error;  // none: prepared
  };
  const std::vector<Case> cases = {
      {"the largest content", "new.txt", std::string(524'288, 'a'), {}, {}},
      {"one byte over", "new.txt", std::string(524'289, 'a'), {}, kContentTooLarge},
      {"new file with a base", "new.txt", "x", base, kBaseForNewFile},
      {"existing file without a base", "old.txt", "x", {}, kBaseMissing},
      {"a base in upper case", "old.txt", "x", upper, {}},
      {"a stale base", "old.txt", "x", sha256_hex("older"), kChangedSinceRead},
      {"the folder itself", "", "x", {}, kNameAFile},
      {"a secret name", ".env", "x", {}, kHoldsSecret},
      {"a private key in the content", "k.txt", "-----BEGIN RSA PRIVATE KEY-----", {}, kHoldsSecret},
      {"the repository's files", ".git/config", "x", {}, kPathNotAllowed},
  };
  for (const auto& c : cases) {
    auto change = prepare_write_task(folder_, c.path, c.content, c.base);
    if (!c.error) {
      ASSERT_TRUE(change) << c.name << ": " << change.error();
      continue;
    }
    ASSERT_FALSE(change) << c.name;
    EXPECT_EQ(change.error().message, *c.error) << c.name;
  }
  // Preparing changes nothing on disk.
  EXPECT_EQ(slurp(root_ / "old.txt"), "old");
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
}

TEST_F(FileTools, FoldersOfANewFileAreMadeOnlyWhenApplied) {
  auto change = prepare_write_task(folder_, "a/b/new.txt", "hello\n", std::nullopt);
  ASSERT_TRUE(change) << change.error();
  EXPECT_TRUE(change->creates);
  EXPECT_FALSE(fs::exists(root_ / "a"));
  auto written = apply_change_task(folder_, revoked_, *change);
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->created);
  EXPECT_EQ(written->size_bytes, 6u);
  EXPECT_EQ(written->sha256, sha256_hex("hello\n"));
  EXPECT_EQ(written->path, "a/b/new.txt");
  EXPECT_EQ(slurp(root_ / "a/b/new.txt"), "hello\n");
}

// ---- Preparing an edit ----

TEST_F(FileTools, EditRules) {
  temp_.write("proj/aaa.txt", "aaa");
  temp_.write("proj/text.txt", "alpha beta gamma");
  std::string binary = "a";
  binary += '\0';
  temp_.write("proj/bin.dat", binary);
  temp_.write("proj/latin1.txt", "caf\xE9");
  struct Case {
    const char* name;
    std::string path;
    std::string old_text;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"overlapping occurrences", "aaa.txt", "aa", kOldTextTwice},
      {"not in the file", "text.txt", "delta", kOldTextMissing},
      {"empty old text", "text.txt", "", kOldTextMissing},
      {"a binary file", "bin.dat", "a", kBinaryFile},
      {"not UTF-8", "latin1.txt", "caf", kNotUtf8},
      {"no such file", "missing.txt", "a", kNoSuchFile},
  };
  for (const auto& c : cases) {
    const std::string base = fs::exists(root_ / c.path) ? sha256_hex(slurp(root_ / c.path)) : sha256_hex("");
    auto change = prepare_edit_task(folder_, c.path, base, c.old_text, "x");
    ASSERT_FALSE(change) << c.name;
    EXPECT_EQ(change.error().message, c.error) << c.name;
  }

  auto change = prepare_edit_task(folder_, "text.txt", sha256_hex("alpha beta gamma"), "beta", "BETA");
  ASSERT_TRUE(change) << change.error();
  EXPECT_FALSE(change->creates);
  EXPECT_EQ(change->content, "alpha BETA gamma");
  auto written = apply_change_task(folder_, revoked_, *change);
  ASSERT_TRUE(written) << written.error();
  EXPECT_FALSE(written->created);
  EXPECT_EQ(slurp(root_ / "text.txt"), "alpha BETA gamma");
}

// ---- Applying ----

TEST_F(FileTools, ALinkOrAFileOnTheWayIsRefusedAtPrepare) {
  temp_.folder("outside");
  fs::create_symlink(temp_.path() / "outside", root_ / "linked");
  temp_.write("proj/plain.txt", "p");
  expect_error(prepare_write_task(folder_, "linked/x.txt", "x", std::nullopt), EngineErrorKind::InvalidRequest,
               kNotRealFolders);
  expect_error(prepare_write_task(folder_, "plain.txt/x.txt", "x", std::nullopt), EngineErrorKind::InvalidRequest,
               kNotRealFolders);
  temp_.write("outside/t.txt", "t");
  fs::create_symlink(temp_.path() / "outside/t.txt", root_ / "t.txt");
  expect_error(prepare_write_task(folder_, "t.txt", "x", std::nullopt), EngineErrorKind::InvalidRequest,
               kNotRealFolders);
  EXPECT_EQ(slurp(temp_.path() / "outside/t.txt"), "t");
  EXPECT_FALSE(fs::exists(temp_.path() / "outside/x.txt"));
}

TEST_F(FileTools, AFolderSwappedForALinkBeforeTheApplyIsRefused) {
  temp_.folder("proj/sub");
  const fs::path outside = temp_.folder("outside");
  auto change = prepare_write_task(folder_, "sub/new.txt", "x", std::nullopt);
  ASSERT_TRUE(change) << change.error();
  fs::remove(root_ / "sub");
  fs::create_symlink(outside, root_ / "sub");
  expect_error(apply_change_task(folder_, revoked_, *change), EngineErrorKind::InvalidRequest, kNotRealFolders);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(FileTools, TheApplyRechecksTheFileAndTheGrant) {
  temp_.write("proj/f.txt", "v1");
  auto change = prepare_write_task(folder_, "f.txt", "v2", sha256_hex("v1"));
  ASSERT_TRUE(change);
  temp_.write("proj/f.txt", "changed meanwhile");
  expect_error(apply_change_task(folder_, revoked_, *change), EngineErrorKind::InvalidRequest, kChangedSinceRead);
  EXPECT_EQ(slurp(root_ / "f.txt"), "changed meanwhile");

  auto create = prepare_write_task(folder_, "g.txt", "mine", std::nullopt);
  ASSERT_TRUE(create);
  temp_.write("proj/g.txt", "theirs");
  expect_error(apply_change_task(folder_, revoked_, *create), EngineErrorKind::InvalidRequest, kChangedSinceRead);
  EXPECT_EQ(slurp(root_ / "g.txt"), "theirs");

  auto late = prepare_write_task(folder_, "h/new.txt", "x", std::nullopt);
  ASSERT_TRUE(late);
  revoke_.send(true);
  expect_error(apply_change_task(folder_, revoked_, *late), EngineErrorKind::ToolDenied, kAccessRevoked);
  EXPECT_FALSE(fs::exists(root_ / "h"));
}

TEST_F(FileTools, AReplacementKeepsThePermissionBitsAndLeavesNoTemporaryFile) {
  const fs::path script = temp_.write("proj/run.sh", "#!/bin/sh\necho old\n");
  ASSERT_EQ(::chmod(script.c_str(), 0750), 0);
  auto written = write("run.sh", "#!/bin/sh\necho new\n", sha256_hex("#!/bin/sh\necho old\n"));
  ASSERT_TRUE(written) << written.error();
  EXPECT_FALSE(written->created);
  struct stat st{};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(slurp(script), "#!/bin/sh\necho new\n");
  EXPECT_FALSE(holds_temp_file(root_));
}

TEST_F(FileTools, AWriteThatFailsHalfWayLeavesTheOldFileAndNoTemporaryFile) {
  const std::string old_content = "the old content\n";
  temp_.write("proj/f.txt", old_content);
  auto change = prepare_write_task(folder_, "f.txt", std::string(200'000, 'n'), sha256_hex(old_content));
  ASSERT_TRUE(change);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Files may grow to 4 KiB only: the temporary file's write stops part-way.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = apply_change_task(folder_, revoked_, *change);
    ::_exit(!written && written.error().message == kNotWritten ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the apply did not fail with the write error";
  EXPECT_EQ(slurp(root_ / "f.txt"), old_content);
  EXPECT_FALSE(holds_temp_file(root_));
}

// One thread flips `sub` between a real folder and a link to a folder outside
// while applies create files in it: nothing is ever created outside.
TEST_F(FileTools, AFolderFlippingToALinkNeverLetsAFileOutside) {
  const fs::path outside = temp_.folder("outside");
  const int watch_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch_fd, 0);
  ASSERT_GE(::inotify_add_watch(watch_fd, outside.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  temp_.folder("proj/sub");  // while `sub` is the link, the folder waits as spare_dir
  fs::create_symlink(outside, root_ / "spare_link");

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    bool linked = false;
    while (!stop.load(std::memory_order_relaxed)) {
      const fs::path next = linked ? root_ / "spare_dir" : root_ / "spare_link";
      const fs::path hold = linked ? root_ / "spare_link" : root_ / "spare_dir";
      std::error_code ec;
      fs::rename(root_ / "sub", hold, ec);
      fs::rename(next, root_ / "sub", ec);
      linked = !linked;
    }
  });
  int written = 0;
  for (int i = 0; i < 3000; ++i) {
    PreparedChange change;
    change.path = "sub/f" + std::to_string(i) + ".txt";
    change.folders = {"sub"};
    change.name = "f" + std::to_string(i) + ".txt";
    change.content = "x";
    change.creates = true;
    change.shown = PreparedChange::Write{"x"};
    if (apply_change_task(folder_, revoked_, change)) ++written;
  }
  stop = true;
  flipper.join();
  char events[4096];
  const ssize_t n = ::read(watch_fd, events, sizeof events);
  ::close(watch_fd);
  EXPECT_LT(n, 0) << "a file appeared in the outside folder";
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_GT(written, 0);
}

}  // namespace
}  // namespace orv::workspace
