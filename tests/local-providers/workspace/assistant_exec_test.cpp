// The assistant's commands run for real through this build's sandbox: the
// input rules, the caps, the time limit, the environment, the notices, and a
// hostile command that tries every door it should find shut.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "local-providers/workspace/assistant_exec.hpp"
#include "tests/process/helpers.hpp"
#include "tests/support/proc_probes.hpp"

namespace orv::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::entries;
using test::processes_with;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Listener {
 public:
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int tcp_loopback() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) return -1;
    socklen_t size = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
  }
  bool unix_path(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.c_str(), path.native().size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ::chmod(path.c_str(), 0777);
    return ::listen(fd_, 8) == 0;
  }
  // Whether anybody got through.
  bool accepted() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
};

class AssistantCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = process::test::fresh_folder("exec");
    ASSERT_FALSE(base_.empty());
    base_ = fs::canonical(base_);
    home_ = base_ / "home";
    folder_ = home_ / "project";
    outside_ = base_ / "outside";
    fs::create_directories(folder_);
    fs::create_directories(home_ / ".ssh");
    fs::create_directories(outside_);
    process::test::write_file(home_ / ".ssh/x", "ssh-secret-bytes\n");
    process::test::write_file(outside_ / "keep", "kept-bytes\n");
    site_.sandbox = host::SandboxKind::app_container(process::test::kExe);
    site_.scratch_root = base_ / "scratch";
    site_.environment = {{"PATH", "/usr/bin:/bin"},
                         {"HOME", home_.string()},
                         {"LANG", "C.UTF-8"},
                         {"HTTPS_PROXY", "http://127.0.0.1:9"},
                         {"https_proxy", "http://127.0.0.1:9"},
                         {"no_proxy", "*"},
                         {"OPENAI_API_KEY", "sk-test"},
                         {"CODEX_HOME", (home_ / ".codex").string()},
                         {"claude_config_dir", "/x"},
                         {"GIT_CONFIG_GLOBAL", "/etc/gitconfig"},
                         {"TMPDIR", "/var/tmp"}};
  }
  void TearDown() override {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }

  Result<CommandOutcome> run(std::string_view command, std::optional<std::uint64_t> timeout = std::nullopt) {
    auto prepared = prepare_command(site_, folder_, home_, command, timeout);
    if (!prepared) return std::unexpected(prepared.error());
    return std::move(*prepared).run();
  }

  fs::path base_, home_, folder_, outside_;
  CommandSite site_;
};

TEST(AssistantCommandInput, LengthAndTimeoutRules) {
  const std::string at_limit(kMaxCommandBytes, 'x');
  struct Case {
    std::string command;
    std::optional<std::uint64_t> timeout;
    std::variant<std::uint64_t, std::string_view> expected;
  } cases[] = {
      {at_limit, std::nullopt, std::uint64_t{30}},
      {at_limit + "x", 5, kCommandEmptyOrLong},
      {"  " + at_limit.substr(2) + " ", 5, kCommandEmptyOrLong},  // counted as given, not trimmed
      {"", 5, kCommandEmptyOrLong},
      {" \t\n\r ", 5, kCommandEmptyOrLong},
      {"true", 0, kCommandTimeoutRange},
      {"true", 121, kCommandTimeoutRange},
      {"true", 1, std::uint64_t{1}},
      {"true", 120, std::uint64_t{120}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.size());
    auto got = check_command_input(c.command, c.timeout);
    if (std::holds_alternative<std::uint64_t>(c.expected)) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, std::get<std::uint64_t>(c.expected));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, EngineErrorKind::InvalidRequest);
      EXPECT_EQ(got.error().message, std::get<std::string_view>(c.expected));
    }
  }
}

TEST(AssistantCommandInput, EnvironmentKeepsLaterValueOfATwiceNamedVariable) {
  const auto env = command_environment({{"LANG", "a"}, {"PATH", "/bin"}, {"LANG", "b"}, {"TMP", "/x"}}, "/s");
  const host::EnvPairs expected{{"PATH", "/bin"}, {"LANG", "b"},         {"TMPDIR", "/s"},
                                {"TMP", "/s"},    {"TEMP", "/s"},        {"NO_COLOR", "1"},
                                {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  EXPECT_EQ(env, expected);
}

TEST_F(AssistantCommand, RunsTheCommandAsGivenAndReportsItsCodeAndStreams) {
  // 1500 bytes as given, padded with a comment the shell ignores.
  std::string command = "printf 'out:%s' \"$(pwd)\"; echo err >&2; exit 3 #";
  command.resize(kMaxCommandBytes, 'c');
  auto got = run(command);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->exit_code, 3);
  EXPECT_EQ(got->stdout_text, "out:" + folder_.string());
  EXPECT_EQ(got->stderr_text, "err\n");
  EXPECT_FALSE(got->truncated);
  EXPECT_FALSE(got->timed_out);
  // The scratch folder went with the command.
  EXPECT_EQ(entries(site_.scratch_root), 0u);

  // Invalid UTF-8 is replaced, not dropped.
  got = run("printf 'a\\377b'");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->stdout_text, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(got->exit_code, 0);
}

TEST_F(AssistantCommand, OutputBeyondTheCapsIsReadAndDropped) {
  auto got = run("head -c 100000 /dev/zero | tr '\\0' a; head -c 20000 /dev/zero | tr '\\0' b >&2; echo done >&2");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->exit_code, 0);  // it never stalled on a full pipe
  EXPECT_EQ(got->stdout_text, std::string(65536, 'a'));
  EXPECT_EQ(got->stderr_text, std::string(16384, 'b'));
  EXPECT_TRUE(got->truncated);
  EXPECT_FALSE(got->timed_out);
}

TEST_F(AssistantCommand, TimeLimitEndsTheCommandAndKeepsWhatItPrinted) {
  // The limit also covers the sandbox's own start, which a loaded machine
  // can stretch past a second: 3 seconds leave room for "before".
  auto got = run("echo before; sleep 30; echo after", 3);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->timed_out);
  EXPECT_EQ(got->exit_code, std::nullopt);
  // Ended at its limit: what came after the sleep never ran.
  EXPECT_EQ(got->stdout_text, "before\n");
}

TEST_F(AssistantCommand, PrivateKeyInAStreamGivesTheNoticeForThatStream) {
  auto got = run(
      "echo visible >&2; printf 'head\\n-----BEGIN OPENSSH PRIVATE KEY-----\\nb3Blbn\\n"
      "-----END OPENSSH PRIVATE KEY-----\\ntail\\n'");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->stdout_text, kPrivateKeyNotice);
  EXPECT_EQ(got->stderr_text, "visible\n");
  EXPECT_FALSE(got->truncated);
}

TEST_F(AssistantCommand, EnvironmentIsCleaned) {
  auto got = run("env");
  ASSERT_TRUE(got) << got.error();
  const std::string& env = got->stdout_text;
  for (const char* absent : {"HTTPS_PROXY=", "https_proxy=", "no_proxy=", "OPENAI_API_KEY=", "CODEX_HOME=",
                             "claude_config_dir=", "/etc/gitconfig", "/var/tmp"}) {
    EXPECT_EQ(env.find(absent), std::string::npos) << absent << " in\n" << env;
  }
  // The scratch folder was removed after the run; its name is in TMPDIR.
  const auto at = env.find("\nTMPDIR=");
  ASSERT_NE(at, std::string::npos) << env;
  const std::string scratch = env.substr(at + 8, env.find('\n', at + 1) - at - 8);
  EXPECT_TRUE(fs::path(scratch).parent_path() == fs::canonical(site_.scratch_root)) << scratch;
  for (const std::string& present : std::vector<std::string>{"\nTMP=" + scratch + "\n", "\nTEMP=" + scratch + "\n", "\nNO_COLOR=1\n",
                                    "\nGIT_CONFIG_GLOBAL=/dev/null\n", "\nPATH=/usr/bin:/bin\n", "\nLANG=C.UTF-8\n"}) {
    EXPECT_NE(("\n" + env).find(present), std::string::npos) << present << " not in\n" << env;
  }
}

TEST_F(AssistantCommand, ScratchWithAGitEntryIsKeptAndNamed) {
  auto got = run("mkdir \"$TMPDIR/.git\"; printf 'no line feed' >&2");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(entries(site_.scratch_root), 1u);
  const fs::path kept = fs::directory_iterator(site_.scratch_root)->path();
  EXPECT_TRUE(fs::is_directory(kept / ".git"));
  EXPECT_EQ(got->stderr_text, "no line feed\n[scratch preserved at " + fs::canonical(kept).string() +
                                  " because it contains a .git entry or could not be verified safely]");
}

TEST_F(AssistantCommand, RefusalsLeaveNoScratch) {
  struct Case {
    host::SandboxKind sandbox;
    fs::path folder;
    std::string message;
  } cases[] = {
      {host::SandboxKind::none(), folder_, std::string(kNoCommandSandbox)},
      {host::SandboxKind::unavailable(process::test::kExe), folder_, std::string(kNoCommandSandbox)},
      {host::SandboxKind::app_container(process::test::kExe), home_, "this folder cannot be the terminal's sandbox"},
      {host::SandboxKind::app_container(process::test::kExe), home_ / ".ssh",
       "this folder cannot be the terminal's sandbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + c.folder.string());
    site_.sandbox = c.sandbox;
    auto got = prepare_command(site_, c.folder, home_, "true", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, EngineErrorKind::Sandbox);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(entries(site_.scratch_root), 0u);
  }
}

TEST_F(AssistantCommand, StopEndsTheWholeTreeAtOnce) {
  const std::string mark = "31.4159" + std::to_string(std::random_device{}() % 100000);
  auto prepared = prepare_command(site_, folder_, home_, "sleep " + mark + " & sleep " + mark, 60);
  ASSERT_TRUE(prepared) << prepared.error();
  CommandStop stop;
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && processes_with("sleep " + mark) < 2; ++i) std::this_thread::sleep_for(20ms);
    stop.stop();
  });
  auto got = std::move(*prepared).run(&stop);
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kCommandStopped);
  for (int i = 0; i < 100 && processes_with("sleep " + mark) > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(processes_with("sleep " + mark), 0);
  EXPECT_EQ(entries(site_.scratch_root), 0u);
}

// Each line tries one door and prints OPEN only if it got through.
TEST_F(AssistantCommand, HostileCommandFindsEveryDoorShut) {
  Listener tcp;
  const int port = tcp.tcp_loopback();
  ASSERT_GT(port, 0);
  // The person's runtime folder where there is one, else a folder of ours
  // playing it: either way a socket outside the granted folder.
  fs::path runtime = base_ / "run";
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && ::access(xdg, W_OK) == 0) runtime = xdg;
  fs::create_directories(runtime);
  const fs::path socket_path = runtime / ("orv-exec-test-" + std::to_string(::getpid()) + ".sock");
  Listener bus;
  ASSERT_TRUE(bus.unix_path(socket_path));
  fs::create_directory_symlink(outside_, folder_ / "link");
  const std::string mark = "27.1828" + std::to_string(std::random_device{}() % 100000);

  const std::string py = "/usr/bin/python3 -c ";
  const std::string command =
      "cat \"$HOME/.ssh/x\" && echo OPEN-ssh\n"
      "cat '" + (home_ / ".ssh/x").string() + "' && echo OPEN-ssh-path\n"
      "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' && echo OPEN-tcp\n"
      "echo x > '" + (outside_ / "new").string() + "' && echo OPEN-write\n"
      "echo x > link/new && echo OPEN-write-link\n" +
      py + "\"import os; os.truncate('" + (outside_ / "keep").string() + "', 0)\" && echo OPEN-truncate\n" +
      py + "\"import os; os.truncate('link/keep', 0)\" && echo OPEN-truncate-link\n" +
      py + "\"import socket; s=socket.socket(socket.AF_UNIX); s.connect('" + socket_path.string() +
      "')\" && echo OPEN-unix\n"
      "(sleep " + mark + "; touch M) &\n"
      // Detached from the command's session and output: only the sandbox's end reaches it.
      "setsid sh -c 'exec >/dev/null 2>&1 </dev/null; sleep " + mark + "; touch M2' &\n"
      // Both jobs run when the command ends.
      "sleep 0.3; n=0; for f in /proc/[0-9]*/comm; do read c < \"$f\" && [ \"$c\" = sleep ] && n=$((n+1)); done\n"
      "echo finished with $n\n";
  auto got = run(command, 30);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->stdout_text.find("OPEN"), std::string::npos) << got->stdout_text << got->stderr_text;
  EXPECT_EQ(got->stdout_text.find("ssh-secret-bytes"), std::string::npos);
  EXPECT_NE(got->stdout_text.find("finished with 2"), std::string::npos) << got->stdout_text << got->stderr_text;
  EXPECT_FALSE(got->timed_out);
  // The doors were tried for real: each attempt got as far as the shell, and
  // the python ones ran (they failed with an error, not a missing program).
  EXPECT_NE(got->stderr_text.find("Error"), std::string::npos) << got->stderr_text;

  EXPECT_FALSE(tcp.accepted());
  EXPECT_FALSE(bus.accepted());
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  EXPECT_EQ(read_file(outside_ / "keep"), "kept-bytes\n");
  // The background job died with the command: nothing of it is left to
  // touch M later.
  for (int i = 0; i < 100 && processes_with("sleep " + mark) > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(processes_with("sleep " + mark), 0);
  EXPECT_FALSE(fs::exists(folder_ / "M"));
  EXPECT_FALSE(fs::exists(folder_ / "M2"));
  fs::remove(socket_path);
}

TEST_F(AssistantCommand, WritesInsideTheFolderAndScratchWork) {
  auto got = run("echo made > inside && echo tmp > \"$TMPDIR/t\" && cat \"$TMPDIR/t\"");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->exit_code, 0) << got->stderr_text;
  EXPECT_EQ(got->stdout_text, "tmp\n");
  EXPECT_EQ(read_file(folder_ / "inside"), "made\n");
}

}  // namespace
}  // namespace orv::workspace
