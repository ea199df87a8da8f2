/*
 * Checks that, among starts sharing a folder and a name, the first gets a Guard and later ones
 * pass their arguments and a path to it and get HandedOver. The fixture gives each test a fresh
 * folder and time limits; first() claims the guard, and an Inbox set as its callback collects what
 * later claims deliver. Options are handed over when claiming, so a test that needs other limits
 * changes them before the claim concerned. Some tests speak to the socket or take the lock
 * directly to play misbehaving peers. The last test is apart from this and checks how
 * default_folder picks and vets a folder.
 */
#include "platform/single_instance/single_instance.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace orv::single_instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gathers hand-overs from the guard's callback for the test's thread to wait on; the mutex guards
// the list between the two.
class Inbox {
 public:
  Guard::Callback callback() {
    return [this](Handover h) {
      std::lock_guard lock(mutex_);
      got_.push_back(std::move(h));
      cv_.notify_all();
    };
  }
  std::vector<Handover> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so hand-overs that came earlier are not missed.
    // When time runs out the list is returned short, and the caller's comparison fails.
    cv_.wait_for(lock, 20s, [&] { return got_.size() >= n; });  // a safety bound only
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Handover> got_;
};

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orv-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    options_.folder = folder_;
    // The name shows up in the file names the tests use directly: test.instance.sock and
    // test.instance.lock.
    options_.name = "test.instance";
    options_.connect_wait = 2s;
    options_.retry_pause = 5ms;
    options_.io_limit = 2s;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Returns null when the claim fails or is handed over to another instance, so callers assert the
  // pointer before using it. EXPECT is used because ASSERT only works in functions returning void.
  std::unique_ptr<Guard> first() {
    auto claimed = claim({"/usr/bin/orvesta-desktop"}, "/", options_);
    EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error().message);
    if (!claimed || !std::holds_alternative<std::unique_ptr<Guard>>(*claimed)) return nullptr;
    return std::move(std::get<std::unique_ptr<Guard>>(*claimed));
  }

  fs::path folder_;
  Options options_;
};

TEST_F(SingleInstance, ALaterStartHandsItsArgumentsOver) {
  auto guard = first();
  ASSERT_TRUE(guard);
  Inbox inbox;
  guard->set_callback(inbox.callback());
  // The query characters, non-ASCII letters, space and quotes check that arguments arrive
  // unchanged, not split or re-quoted.
  const std::vector<std::string> args = {"/usr/bin/orvesta-desktop", "orvesta://chat/settings?tab=keys", "ünï \"q\""};
  auto second = claim(args, "/home/someone", options_);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  auto third = claim({"/usr/bin/orvesta-desktop"}, "/tmp", options_);
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*third));
  const auto got = inbox.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Handover{args, "/home/someone"}));
  EXPECT_EQ(got[1], (Handover{{"/usr/bin/orvesta-desktop"}, "/tmp"}));
}

TEST_F(SingleInstance, HandOversBeforeTheCallbackWaitForIt) {
  auto guard = first();
  ASSERT_TRUE(guard);
  // This claim has to succeed although no callback is set yet; the guard keeps the hand-over until
  // set_callback below.
  ASSERT_TRUE(claim({"a", "b"}, "/c", options_));
  Inbox inbox;
  guard->set_callback(inbox.callback());
  EXPECT_EQ(inbox.wait_for(1), (std::vector<Handover>{{{"a", "b"}, "/c"}}));
}

TEST_F(SingleInstance, AnotherProcessHandsOverAndExitsZero) {
  auto guard = first();
  ASSERT_TRUE(guard);
  Inbox inbox;
  guard->set_callback(inbox.callback());
  // A real second process: the lock is held across processes, not threads.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs neither the fixture's TearDown nor the destructor
  // of its copy of the guard, which would disturb the parent's folder. Code 3 stands for an error
  // as well as for wrongly becoming the first instance.
  if (child == 0) {
    auto claimed = claim({"second", "--flag"}, "/var", options_);
    ::_exit(claimed && std::holds_alternative<HandedOver>(*claimed) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(inbox.wait_for(1), (std::vector<Handover>{{{"second", "--flag"}, "/var"}}));
}

TEST_F(SingleInstance, TheNextStartAfterTheFirstEndedIsFirst) {
  {
    auto guard = first();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(fs::exists(guard->socket_path()));
  }
  // Leaving the block destroyed the guard, which must take its socket file with it.
  EXPECT_FALSE(fs::exists(folder_ / "test.instance.sock"));
  // A socket left behind by an instance that died does not stand in the way.
  {
    auto guard = first();
    ASSERT_TRUE(guard);
  }
  ::close(::open((folder_ / "test.instance.sock").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  // A plain file now sits at the socket's path while the lock is free. The claim must still come
  // first, and the hand-over below proves that the new socket really accepts connections.
  auto again = first();
  ASSERT_TRUE(again);
  Inbox inbox;
  again->set_callback(inbox.callback());
  ASSERT_TRUE(claim({"x"}, "/", options_));
  EXPECT_EQ(inbox.wait_for(1).size(), 1u);
}

TEST_F(SingleInstance, ASilentOrOversizedPeerDoesNotBlockTheNext) {
  // Far shorter than the two seconds of connect_wait, so a stuck peer is given up long before a
  // later start would be.
  options_.io_limit = 200ms;
  auto guard = first();
  ASSERT_TRUE(guard);
  Inbox inbox;
  guard->set_callback(inbox.callback());
  // A peer that connects and says nothing, and one that announces too much.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // strcpy checks no length, so the path must fit sun_path, which holds 108 bytes on Linux. Here
  // it has 43 characters: 24 for the folder, 19 for the slash and file name.
  std::strcpy(address.sun_path, guard->socket_path().c_str());
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  int greedy = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(greedy, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Taken as a four-byte length, this is at least 2,147,483,647 in either byte order.
  const unsigned char huge[4] = {0x7f, 0xff, 0xff, 0xff};
  ASSERT_EQ(::send(greedy, huge, 4, MSG_NOSIGNAL), 4);
  auto claimed = claim({"after"}, "/", options_);
  ASSERT_TRUE(claimed) << claimed.error().message;
  // The list holds the valid hand-over alone: neither the silent peer nor the oversized one may
  // produce an entry.
  EXPECT_EQ(inbox.wait_for(1), (std::vector<Handover>{{{"after"}, "/"}}));
  ::close(silent);
  ::close(greedy);
}

TEST_F(SingleInstance, PeersAreHeardAtOnceSoSilentOnesCostNothing) {
  // Each silent peer may keep its slot for the whole io_limit, which together
  // is longer than a later start waits: only serving peers side by side lets
  // the later starts through, and in their own order.
  options_.io_limit = 2s;
  // Served one after another, three silent peers could take up to six seconds (3 times 2 s), while
  // a claim waits one second.
  options_.connect_wait = 1s;
  auto guard = first();
  ASSERT_TRUE(guard);
  Inbox inbox;
  guard->set_callback(inbox.callback());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, guard->socket_path().c_str());
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(silent.back(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  // One that sends half a length and stops.
  const unsigned char half[2] = {0, 0};
  // Goes to the last of the three peers, so a length that breaks off midway is covered as well as
  // complete silence.
  ASSERT_EQ(::send(silent.back(), half, 2, MSG_NOSIGNAL), 2);
  for (const char* arg : {"one", "two"}) {
    // The second claim starts only after the first reported HandedOver, so the guard has to
    // deliver "one" before "two".
    auto claimed = claim({arg}, "/", options_);
    ASSERT_TRUE(claimed) << claimed.error().message;
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*claimed));
  }
  EXPECT_EQ(inbox.wait_for(2), (std::vector<Handover>{{{"one"}, "/"}, {{"two"}, "/"}}));
  for (int fd : silent) ::close(fd);
}

TEST_F(SingleInstance, ARunningInstanceThatDoesNotAnswerIsAnError) {
  // The lock is held but nobody listens.
  const auto lock_path = folder_ / "test.instance.lock";
  // flock belongs to the open file description, so this lock also shuts out a claim in the same
  // process that opens the file anew. No socket is ever created, which leaves the claim nothing to
  // connect to.
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // Kept short because this claim is meant to use up its whole wait before it fails.
  options_.connect_wait = 50ms;
  auto claimed = claim({"x"}, "/", options_);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().message, "the running instance did not take the arguments");
  ::close(lock);
}

TEST(SingleInstanceFolder, FallsBackToAPrivateFolder) {
  char pattern[] = "/tmp/orv-instance-root-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  const std::optional<std::string> saved_runtime = old_runtime ? std::optional<std::string>(old_runtime) : std::nullopt;
  const char* old_tmp = std::getenv("TMPDIR");
  const std::optional<std::string> saved_tmp = old_tmp ? std::optional<std::string>(old_tmp) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  ::setenv("TMPDIR", root.c_str(), 1);
  // With a relative XDG_RUNTIME_DIR the folder is made under TMPDIR instead, named after the
  // effective user: for user id 1000 it is app-1000.
  auto folder = default_folder("app");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, root / ("app-" + std::to_string(::geteuid())));
  struct stat st {};
  // lstat does not follow links, so the mode checked is that of the entry itself.
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder of that name that others may enter is refused.
  ::chmod(folder->c_str(), 0755);
  EXPECT_FALSE(default_folder("app"));
  // So is a link in its place.
  fs::remove(*folder);
  // The link leads to an existing directory, so the refusal has to come from looking at the link
  // and what it leads to, not from a missing target.
  fs::create_directory_symlink("/tmp", *folder);
  EXPECT_FALSE(default_folder("app"));
  // Puts the environment back for later tests in this process; a variable that was unset before is
  // unset again rather than left empty.
  saved_runtime ? ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
  saved_tmp ? ::setenv("TMPDIR", saved_tmp->c_str(), 1) : ::unsetenv("TMPDIR");
  fs::remove_all(root);
}

}  // namespace
}  // namespace orv::single_instance
