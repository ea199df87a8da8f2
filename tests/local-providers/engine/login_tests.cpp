// Starting sign-ins: the terminal line, the refusals, and the browser
// sign-ins of Codex and Antigravity run confined in the background, with
// stand-ins for their odd answers and the real Codex from the registry.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <mutex>

#include "local-providers/engine/provider_login.hpp"
#include "local-providers/engine/program_entry.hpp"
#include "local-providers/host/provider_process.hpp"
#include "local-providers/process/container.hpp"
#include "local-providers/process/scratch.hpp"
#include "local-providers/process/spawn.hpp"
#include "tests/host/helpers.hpp"
#include "tests/local-providers/engine/provider_fixture.hpp"
#include "tests/support/knock.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::ProviderFixture;

// The addresses a sign-in handed to the opener.
struct Opened {
  std::mutex mutex;
  std::vector<std::string> addresses;
  AddressOpener opener() {
    return [this](const std::string& address) {
      std::lock_guard lock(mutex);
      addresses.push_back(address);
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return addresses;
  }
};

std::string run_shell(const std::string& line) {
  process::SpawnOptions options;
  options.program = "/bin/bash";
  options.args = {"-c", line};
  options.stdout_mode = process::Stdio::Pipe;
  auto child = process::spawn(std::move(options));
  EXPECT_TRUE(child);
  if (!child) return {};
  std::string out;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  child->wait();
  return out;
}

using orv::test::knock;

// Holds 127.0.0.1:`port` (0: any free one) as a listener for its lifetime.
struct PortHolder {
  int fd = -1;
  std::uint16_t port = 0;
  explicit PortHolder(std::uint16_t wanted = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wanted);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~PortHolder() {
    if (fd >= 0) ::close(fd);
  }
};

class SignIn : public ::testing::Test {
 protected:
  ProviderFixture f{"sign-in"};
  Opened opened;

  void SetUp() override {
    f.confine(ORV_DESKTOP_EXE);
    f.engine.probe_limits.login = std::chrono::milliseconds(1500);
    f.engine.probe_limits.login_initialize = std::chrono::milliseconds(1500);
    // Stand-ins take a free port, so they never meet the real Codex's one.
    f.engine.probe_limits.codex_callback_port = PortHolder().port;
  }

  void fake(const std::string& name, std::string_view scenario) {
    fs::copy_file(ORV_FAKE_AGENT, f.folder / "bin" / name, fs::copy_options::overwrite_existing);
    fs::permissions(f.folder / "bin" / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    std::ofstream(f.folder / "bin" / "scenario.json") << scenario;
  }

  Result<LoginRoute> start(std::string id) { return f.run(start_provider_login(f.engine, std::move(id), opened.opener())); }

  std::string requests_seen() {
    std::ifstream in(f.data_folder / "agy-home" / "requests.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(SignIn, TerminalRoutesAndRefusals) {
  auto claude = start("claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->json(), R"({"mode":"terminal_command","command":"claude auth login"})");
  EXPECT_EQ(start("acp:kimi")->command, "kimi login");
  for (const char* id : {"acp:gemini", "local:ollama", "byok:openai"}) {
    auto refused = start(id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message, "this provider signs in with its own app or an API key") << id;
    EXPECT_EQ(refused.error().kind, EngineErrorKind::InvalidRequest);
  }
  EXPECT_EQ(start("nope").error().message, "unknown provider");
  EXPECT_FALSE(fs::exists(f.folder / "tmp" / "orvesta-desktop-turns")) << "a terminal route starts nothing";
}

// The profile's line sets the variable for a POSIX shell, whatever the path holds.
TEST_F(SignIn, AProfileLineSetsItsFolderInTheShell) {
  ProviderEntry profile = *find_provider(*f.engine.catalogue, "claude");
  for (std::string path : {"/home/o'brien/.config/ai.orvesta.desktop-profiles/claude-1", "/tmp/a b/$HOME/`x`/''",
                           "/plain"}) {
    profile.home_override = path;
    profile.login_command = "printenv CLAUDE_CONFIG_DIR";
    EXPECT_EQ(run_shell(terminal_login_command(profile)), path + "\n") << terminal_login_command(profile);
  }
  profile.home_override = "/home/o'brien/p";
  profile.login_command = "claude auth login";
  EXPECT_EQ(terminal_login_command(profile), R"(CLAUDE_CONFIG_DIR='/home/o'\''brien/p' claude auth login)");
}

TEST_F(SignIn, CodexRunsInTheBackgroundUntilTheBound) {
  const std::string marker = std::to_string(700000 + ::getpid() % 99999);
  fake("codex", R"({"login_sleep":")" + marker + R"("})");
  auto route = start("codex");
  ASSERT_TRUE(route) << route.error().message;
  EXPECT_EQ(route->json(), R"({"mode":"browser"})");
  ASSERT_TRUE(host::test::wait_for_process(marker, true)) << "the sign-in run is not running";
  ASSERT_TRUE(host::test::wait_for_process(marker, false)) << "the sign-in run outlived its bound";
  EXPECT_EQ(opened.snapshot(), std::vector<std::string>{"https://auth.example.org/oauth/authorize?client_id=fake&state=abc"});
}

// Another program on Codex's callback port would take the browser's answer:
// the sign-in is refused and nothing starts.
TEST_F(SignIn, CodexWithItsCallbackPortTakenStartsNothing) {
  const PortHolder holder;
  ASSERT_NE(holder.port, 0);
  f.engine.probe_limits.codex_callback_port = holder.port;
  const std::string marker = std::to_string(800000 + ::getpid() % 99999);
  fake("codex", R"({"login_sleep":")" + marker + R"("})");
  auto route = start("codex");
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().kind, EngineErrorKind::Unavailable);
  EXPECT_EQ(route.error().message, process::loopback_port_taken_message(holder.port));
  EXPECT_NE(route.error().message.find("127.0.0.1:" + std::to_string(holder.port)), std::string::npos);
  process::wait_readable(-1, std::chrono::milliseconds(300));
  EXPECT_FALSE(host::test::process_runs(marker)) << "a refused sign-in started Codex";
}

TEST_F(SignIn, ACodexThatIsNotInstalledStartsNothing) {
  auto route = start("codex");
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().message, "Codex is not installed");
}

TEST_F(SignIn, AntigravityMethods) {
  struct Case {
    std::string methods;
    std::optional<std::string> chosen;  // none: refused
  };
  const Case cases[] = {
      {R"([{"id":"api-key"},{"id":"oauth-google"}])", "oauth-google"},
      {R"([{"id":"oauth-google"},{"name":"no id"},{"id":"oauth-personal"}])", "oauth-personal"},
      {R"([{"id":"api-key"}])", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(f.data_folder / "agy-home" / "requests.log");
    fake("agy", R"({"initialize_result":{"agentInfo":{"version":"1.6.0"},"authMethods":)" + c.methods + "}}");
    auto route = start("antigravity");
    if (!c.chosen) {
      ASSERT_FALSE(route) << c.methods;
      EXPECT_EQ(route.error().message, "Antigravity offers no browser sign-in");
      EXPECT_EQ(route.error().kind, EngineErrorKind::Unavailable);
      continue;
    }
    ASSERT_TRUE(route) << route.error().message;
    EXPECT_EQ(route->json(), R"({"mode":"browser"})");
    // The background request names the chosen method.
    std::string seen;
    for (int i = 0; i < 100 && seen.find("authenticate") == std::string::npos; ++i) {
      process::wait_readable(-1, std::chrono::milliseconds(50));
      seen = requests_seen();
    }
    EXPECT_NE(seen.find(R"("methodId": ")" + *c.chosen + "\""), std::string::npos) << seen;
  }
}

TEST_F(SignIn, AntigravityRefusals) {
  fake("agy", R"({"initialize_result":{"agentInfo":{"version":"1.4.0"},"authMethods":[{"id":"oauth-personal"}]}})");
  auto old = start("antigravity");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message, "Antigravity 1.4.0 is older than 1.5.1");
  // An agent that never answers "initialize" does not hold the command.
  fake("agy", R"({"initialize":"silent"})");
  auto silent = start("antigravity");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, EngineErrorKind::Unavailable);
}

TEST(SignInAddress, FirstPlainHttpsLine) {
  EXPECT_EQ(sign_in_address("Starting on http://localhost:1455.\n\n  https://a.example.org/x?y=1  \nhttps://b/\n"),
            "https://a.example.org/x?y=1");
  EXPECT_EQ(sign_in_address("https://a.example.org/still-being-written"), std::nullopt);
  EXPECT_EQ(sign_in_address("see https://a.example.org/\n"), std::nullopt);
  EXPECT_EQ(sign_in_address("https://a.example.org/\x1b[31m\nhttps://b.example.org/\n"), "https://b.example.org/");
  EXPECT_EQ(sign_in_address("http://a.example.org/\n"), std::nullopt);
}

// ---- The real Codex from the registry ----

TEST_F(SignIn, RealCodexLoginIsOpenedAndEndedAtTheBound) {
  const fs::path bin = fs::path(ORV_TEST_AGENTS) / "node_modules" / ".bin";
  if (!fs::exists(bin / "codex")) GTEST_SKIP() << "the registry agents are not installed (npm registry unreachable)";
  f.set_search_path(bin.string() + ":/usr/bin:/bin");
  f.confine(ORV_DESKTOP_EXE);
  f.engine.probe_limits.codex_callback_port = 1455;
  ASSERT_TRUE(process::loopback_port_free(1455)) << "another program holds 127.0.0.1:1455";
  f.engine.probe_limits.login = std::chrono::milliseconds(8000);
  auto route = start("codex");
  ASSERT_TRUE(route) << route.error().message;
  for (int i = 0; i < 400 && opened.snapshot().empty(); ++i) process::wait_readable(-1, std::chrono::milliseconds(50));
  auto addresses = opened.snapshot();
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_TRUE(addresses[0].starts_with("https://auth.openai.com/oauth/authorize?")) << addresses[0];
  EXPECT_NE(addresses[0].find("redirect_uri=http%3A%2F%2F127.0.0.1%3A1455"), std::string::npos) << addresses[0];
  // The browser's return from the host reaches Codex's own listener inside
  // the sign-in's network (any HTTP answer of its own proves it).
  const std::string answer = knock(1455);
  EXPECT_TRUE(answer.starts_with("HTTP/1.")) << answer;
  // At the bound the run is ended, its scratch folder removed and the port
  // closed.
  const fs::path scratch_root = f.folder / "tmp" / "orvesta-desktop-turns";
  ASSERT_FALSE(fs::is_empty(scratch_root));
  for (int i = 0; i < 300 && !fs::is_empty(scratch_root); ++i) process::wait_readable(-1, std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::is_empty(scratch_root)) << "the sign-in run outlived its bound";
  std::string after = knock(1455);
  for (int i = 0; i < 100 && after != "refused"; ++i) {
    process::wait_readable(-1, std::chrono::milliseconds(50));
    after = knock(1455);
  }
  EXPECT_EQ(after, "refused") << "the forward outlived the sign-in";

  // Any other Codex run goes without the forward: its listener stays out of
  // the host's reach. (One test: both need the host's one port 1455.)
  auto host = f.engine.host;
  ASSERT_TRUE(host);
  auto entry = find_provider(*f.engine.catalogue, "codex");
  ASSERT_TRUE(entry);
  const auto program = program_entry(*entry);
  auto path = host::resolve_provider_program(*host, program);
  ASSERT_TRUE(path) << path.error().message;
  auto scratch = process::create_scratch_dir(host->scratch_root);
  ASSERT_TRUE(scratch);
  auto spec = host::provider_environment(*host, program, *path, {"login"}, scratch->path());
  ASSERT_TRUE(spec);
  ASSERT_EQ(spec->loopback_forward, std::nullopt);
  auto child = host::spawn_provider(*spec, *host);
  ASSERT_TRUE(child) << child.error().message;
  // Once Codex prints its address its listener is up inside.
  bool listening = false;
  for (int i = 0; i < 400 && !listening; ++i) {
    listening = sign_in_address(child->tail()->snapshot()).has_value();
    if (!listening) process::wait_readable(-1, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(listening) << child->tail()->snapshot();
  EXPECT_EQ(knock(1455), "refused");
}

}  // namespace
}  // namespace orv
