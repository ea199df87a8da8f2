// The Secret Service key store against a real gnome-keyring.
//
// Each test starts a private session bus with dbus-run-session (on a bus
// configuration without service activation, so nothing starts behind the
// test's back) and runs this same program inside it with --keyring-session=,
// where the session's own checks are registered and run. With "round-trip"
// an unlocked gnome-keyring serves the bus first and the checks cross-check
// with secret-tool; with "unavailable" nothing serves it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/keystore/secret_service_key_store.hpp"

extern char** environ;

namespace orv {
namespace {

constexpr std::string_view unavailable = "the credential store is unavailable";

struct Ran {
  int exit_code = -1;
  std::string output;  // standard output, and standard error when asked
};

// Runs a program and collects its output; `environment` replaces the
// variables it names (an empty value unsets one).
Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment = {},
        bool with_errors = false, std::string_view input = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view pair(*e);
    auto name = std::string(pair.substr(0, pair.find('=')));
    if (!environment.contains(name)) env_text.emplace_back(pair);
  }
  for (const auto& [name, value] : environment) {
    if (!value.empty()) env_text.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int out[2];
  int in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (with_errors) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  Ran ran;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    ran.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (spawned != 0) return ran;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

// ---- Inside the session ----

Ran secret_tool_lookup(std::string_view account) {
  return run({"secret-tool", "lookup", "service", "ai.orvesta.desktop.byok", "account", std::string(account)});
}

void expect_unavailable(KeyStore& store) {
  auto saved = store.key_store_save("byok:openai", SecretString("sk-should-not-land"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), new_engine_error(EngineErrorKind::Unavailable, unavailable));
  auto read = store.key_store_read("byok:openai");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, unavailable);
  auto deleted = store.key_store_delete("byok:openai");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, unavailable);
}

void round_trip() {
  SecretServiceKeyStore store;

  // Nothing saved yet: reading gives nothing and deleting succeeds.
  auto missing = store.key_store_read("byok:openai");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(store.key_store_delete("byok:openai"));

  // What the application saves, secret-tool finds; a second save replaces it.
  ASSERT_TRUE(store.key_store_save("byok:openai", SecretString("sk-first-0123456789")));
  EXPECT_EQ(secret_tool_lookup("byok:openai").output, "sk-first-0123456789");
  ASSERT_TRUE(store.key_store_save("byok:openai", SecretString("sk-second-abcdef")));
  EXPECT_EQ(secret_tool_lookup("byok:openai").output, "sk-second-abcdef");
  auto search = run({"secret-tool", "search", "--all", "service", "ai.orvesta.desktop.byok", "account", "byok:openai"},
                    {}, true);
  std::size_t items = 0;
  for (std::size_t at = 0; (at = search.output.find("secret = ", at)) != std::string::npos; ++at) ++items;
  EXPECT_EQ(items, 1u) << search.output;

  auto read = store.key_store_read("byok:openai");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->view(), "sk-second-abcdef");

  // What secret-tool saves, the application reads.
  auto stored = run({"secret-tool", "store", "--label=device", "service", "ai.orvesta.desktop.byok", "account",
                     "relay:device"},
                    {}, true, R"({"device_id":"d-1"})");
  ASSERT_EQ(stored.exit_code, 0) << stored.output;
  auto device = store.key_store_read("relay:device");
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->view(), R"({"device_id":"d-1"})");

  // Deleting removes the one entry and leaves the others.
  ASSERT_TRUE(store.key_store_delete("byok:openai"));
  EXPECT_EQ(secret_tool_lookup("byok:openai").exit_code, 1);
  auto gone = store.key_store_read("byok:openai");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(secret_tool_lookup("relay:device").output, R"({"device_id":"d-1"})");

  // Calls from several threads at once are independent.
  std::vector<std::thread> workers;
  std::atomic<int> good = 0;
  for (int i = 1; i <= 4; ++i) {
    workers.emplace_back([&store, &good, i] {
      const auto account = "custom:" + std::to_string(i);
      for (int round = 0; round < 3; ++round) {
        const auto key = "sk-worker-" + std::to_string(i) + "-" + std::to_string(round);
        auto back = store.key_store_save(account, SecretString(key)) ? store.key_store_read(account)
                                                                        : Result<std::optional<SecretString>>();
        if (back && *back && (*back)->view() == key) ++good;
      }
      if (store.key_store_delete(account)) ++good;
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(good.load(), 16);
  EXPECT_EQ(secret_tool_lookup("custom:1").exit_code, 1);

  // A locked keyring is not unlocked behind the person's back.
  auto locked = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                     "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                     "array:objpath:/org/freedesktop/secrets/collection/login"},
                    {}, true);
  ASSERT_EQ(locked.exit_code, 0) << locked.output;
  expect_unavailable(store);
}

void without_service() {
  SecretServiceKeyStore store;
  expect_unavailable(store);
}

// ---- Outside: the session around the checks ----

std::filesystem::path self_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

class KeyringSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Daemons of the session re-parent to this process, which reaps them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("keyring-" + std::to_string(::getpid()) + "-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "runtime");
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
    std::ofstream(root_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << (root_ / "runtime").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  }

  void TearDown() override {
    reap_descendants();
    std::filesystem::remove_all(root_);
  }

  // The private environment of the session: its own home, data and runtime
  // folders, no display (so nothing can prompt), and no inherited bus.
  std::map<std::string, std::string> environment() const {
    return {{"HOME", (root_ / "home").string()},
            {"XDG_DATA_HOME", (root_ / "home" / ".local" / "share").string()},
            {"XDG_CONFIG_HOME", (root_ / "home" / ".config").string()},
            {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
            {"DBUS_SESSION_BUS_ADDRESS", ""},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"ORV_KEYRING_SESSION", ""}};
  }

  Ran in_session(std::string_view script) {
    return run({"dbus-run-session", "--config-file=" + (root_ / "bus.conf").string(), "--", "/bin/sh", "-c",
                std::string(script), self_path().string()},
               environment(), true);
  }

  // Ends whatever the session left behind (gnome-keyring normally leaves on
  // its own when the bus goes) and reaps it.
  static void reap_descendants() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != ::getpid()) continue;
      int pid = std::atoi(entry.path().filename().c_str());
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) continue;
      (void)::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
      ::close(fd);
    }
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
  }

  std::filesystem::path root_;
};

TEST_F(KeyringSession, SavesReadsAndDeletesThroughGnomeKeyring) {
  auto ran = in_session(
      "printf %s session-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90\n"
      // The daemon may answer before it owns its bus name; wait for the name, boundedly.
      "i=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do\n"
      "  i=$((i+1)); [ $i -ge 200 ] && exit 91; sleep 0.05\n"
      "done\n"
      "exec \"$0\" --keyring-session=round-trip");
  EXPECT_EQ(ran.exit_code, 0) << ran.output;
  EXPECT_NE(ran.output.find("[  PASSED  ] 1 test."), std::string::npos) << ran.output;
}

TEST_F(KeyringSession, WithoutASecretServiceEveryOperationIsUnavailable) {
  // A session bus that nothing serves.
  auto on_empty_bus = in_session("exec \"$0\" --keyring-session=unavailable");
  EXPECT_EQ(on_empty_bus.exit_code, 0) << on_empty_bus.output;
  EXPECT_NE(on_empty_bus.output.find("[  PASSED  ] 1 test."), std::string::npos) << on_empty_bus.output;

  // No session bus at all.
  auto env = environment();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root_ / "runtime" / "no-bus").string();
  auto without_bus = run({self_path().string(), "--keyring-session=unavailable"}, env, true);
  EXPECT_EQ(without_bus.exit_code, 0) << without_bus.output;
  EXPECT_NE(without_bus.output.find("[  PASSED  ] 1 test."), std::string::npos) << without_bus.output;
}

}  // namespace
}  // namespace orv

int main(int argc, char** argv) {
  std::string_view session;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg.starts_with("--keyring-session=")) session = arg.substr(18);
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (!session.empty()) {
    // Inside a session: only that session's checks run.
    void (*body)() = session == "round-trip" ? orv::round_trip : session == "unavailable" ? orv::without_service : nullptr;
    if (body == nullptr) return 2;
    ::testing::RegisterTest("InSession", std::string(session).c_str(), nullptr, nullptr, __FILE__, __LINE__,
                            [body]() -> ::testing::Test* {
                              struct Body : ::testing::Test {
                                explicit Body(void (*f)()) : f_(f) {}
                                void TestBody() override { f_(); }
                                void (*f_)();
                              };
                              return new Body(body);
                            });
    ::testing::GTEST_FLAG(filter) = "InSession.*";
  }
  return RUN_ALL_TESTS();
}
