// The desktop opener against a real GIO look-up: a handler program
// registered through XDG_DATA_HOME's mimeapps.list records what it is given.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/opener/opener.hpp"

namespace orv::opener {
namespace {

namespace fs = std::filesystem;

// A file that does not exist yet reads as an empty string rather than an error, which lets
// wait_for_log poll before the handler has written anything.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class GioOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array, and root_
    // takes its value only after the call.
    char pattern[] = "/tmp/orv-opener-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    const fs::path apps = root_ / "data" / "applications";
    fs::create_directories(apps);
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "system");
    const fs::path handler = root_ / "handler.sh";
    {
      // The inner block closes the stream before the script is used: Linux refuses to execute a
      // file that is still open for writing.
      std::ofstream out(handler);
      // Each address is appended as one line. The quoted "$1" keeps spaces and quotes of the
      // address intact, so the log can be compared character for character.
      out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_path().string() << "'\n";
    }
    fs::permissions(handler, fs::perms::owner_all);
    {
      std::ofstream out(apps / "orv-test-handler.desktop");
      // One handler takes both https addresses and folders, so open_uri and the folder fallback of
      // reveal end up in the same log.
      out << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << handler.string()
          << " %u\nMimeType=x-scheme-handler/https;inode/directory;\nNoDisplay=true\n";
    }
    {
      std::ofstream out(apps / "mimeapps.list");
      out << "[Default Applications]\nx-scheme-handler/https=orv-test-handler.desktop\n"
             "inode/directory=orv-test-handler.desktop\n";
    }
    // Only the test's own folders count, and no session bus answers.
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root_ / "system").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ / "system").c_str(), 1);
    // Nothing creates this socket, so a D-Bus call fails to connect instead of reaching the
    // desktop of whoever runs the tests.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path log_path() const { return root_ / "opened.log"; }

  // The handler runs detached from us: wait until it has written `lines`.
  std::string wait_for_log(std::size_t lines) {
    // Polls up to 1000 times with 10 ms pauses, so for about ten seconds. Only finished lines
    // count, as the newline is what is counted; after the last try the text is returned as it is,
    // and the caller's comparison shows what is missing.
    for (int i = 0; i < 1000; ++i) {
      const std::string text = read_all(log_path());
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_all(log_path());
  }

  fs::path root_;
};

TEST_F(GioOpenerTest, AnAddressReachesTheRegisteredHandlerWhole) {
  auto opener = make_desktop_opener();
  std::optional<Result<void>> answer;
  opener->open_uri("https://example.com/a b?q=1&r='x'#frag", [&](Result<void> r) { answer = std::move(r); });
  // No main loop runs in this test, so the answer must have been given before open_uri returned.
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error();
  EXPECT_EQ(wait_for_log(1), "https://example.com/a b?q=1&r='x'#frag\n");
}

TEST_F(GioOpenerTest, ASchemeWithoutHandlerFails) {
  auto opener = make_desktop_opener();
  std::optional<Result<void>> answer;
  opener->open_uri("orv-nothing-handles-this:abc", [&](Result<void> r) { answer = std::move(r); });
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().kind, EngineErrorKind::Unavailable);
}

TEST_F(GioOpenerTest, RevealWithoutAFileManagerOpensTheHoldingFolder) {
  fs::create_directories(root_ / "work" / "sub");
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before reveal is called.
  std::ofstream(root_ / "work" / "sub" / "file.txt") << "x";
  auto opener = make_desktop_opener();
  std::optional<Result<void>> answer;
  opener->reveal(root_ / "work" / "sub" / "file.txt", [&](Result<void> r) { answer = std::move(r); });
  // The D-Bus call fails asynchronously: run the default context until answered.
  for (int i = 0; i < 1000 && !answer; ++i) g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above gives up after about five seconds (1000 rounds of 5 ms), so a lost answer fails
  // here instead of hanging the test.
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error();
  // The handler takes paths (%u), so GIO hands it the local path.
  EXPECT_EQ(wait_for_log(1), (root_ / "work" / "sub").string() + "\n");
}

TEST_F(GioOpenerTest, ARelativePathIsRefused) {
  auto opener = make_desktop_opener();
  std::optional<Result<void>> answer;
  opener->reveal("relative/file.txt", [&](Result<void> r) { answer = std::move(r); });
  // Unlike the test above, the context is never iterated: the refusal has to come from within the
  // call itself.
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
}

}  // namespace
}  // namespace orv::opener
