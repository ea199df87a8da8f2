// Probes of the command-line agents, run confined: scripted stand-ins for the
// odd answers, and the real agents from the registry (offline) where the
// test set-up installed them.
#include <gtest/gtest.h>

#include <fstream>

#include "local-providers/engine/provider_probes.hpp"
#include "tests/local-providers/engine/provider_fixture.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using State = ProviderHealth::State;
using test::ProviderFixture;

class AgentProbe : public ::testing::Test {
 protected:
  ProviderFixture f{"agent-probe"};

  void SetUp() override {
    f.confine(ORV_DESKTOP_EXE);
    f.engine.probe_limits.codex_exchange = std::chrono::milliseconds(2000);
  }

  // The stand-in installed as `name`, playing `scenario`.
  void fake(const std::string& name, std::string_view scenario) {
    fs::copy_file(ORV_FAKE_AGENT, f.folder / "bin" / name, fs::copy_options::overwrite_existing);
    fs::permissions(f.folder / "bin" / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    std::ofstream(f.folder / "bin" / "scenario.json") << scenario;
  }

  ProviderInfo probe(std::string id) {
    auto info = f.run(probe_account(f.engine, std::move(id)));
    EXPECT_TRUE(info) << info.error().message;
    return info ? *info : ProviderInfo{};
  }
};

TEST_F(AgentProbe, AntigravityVersions) {
  struct Case {
    std::string scenario;
    ProviderHealth want;
  };
  const Case cases[] = {
      {R"({"version":"agy 1.4.9"})", ProviderHealth::outdated("1.4.9", "1.5.1")},
      {R"({"version":"agy 1.5.1"})", ProviderHealth::ready("1.5.1")},
      {R"x({"version":"Antigravity 2.0.3 (build 7)","version_exit":1})x", ProviderHealth::ready("2.0.3")},
      {R"({"version":"agy 1.4.9","version_exit":3})", ProviderHealth::outdated("1.4.9", "1.5.1")},
      {R"({"version":"no version here"})", ProviderHealth::ready()},
  };
  for (const auto& c : cases) {
    fake("agy", c.scenario);
    EXPECT_EQ(probe("antigravity").health, c.want) << c.scenario;
  }
}

TEST_F(AgentProbe, AVersionRunThatHangsFailsTheProbe) {
  f.engine.probe_limits.version_run = std::chrono::milliseconds(500);
  fake("agy", R"({"version":"agy 1.5.1","version_sleep":30})");
  auto info = f.run(probe_account(f.engine, "antigravity"));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, EngineErrorKind::Unavailable);
}

TEST_F(AgentProbe, CodexAccounts) {
  const std::string signed_in = R"("account":{"account":{"email":" me@example.org ","workspaceName":"Team\u0007",)"
                                R"("planType":null},"requiresOpenaiAuth":true})";
  struct Case {
    std::string scenario;
    State state;
    std::optional<ProviderAccount> account;
  };
  const Case cases[] = {
      {"{" + signed_in + R"(,"rate_limits":{"rateLimits":{"planType":"plus","primary":{"usedPercent":130,)"
                         R"("windowDurationMins":300,"resetsAt":1767225600},"secondary":{"usedPercent":12.5}}}})",
       State::Ready, ProviderAccount{"me@example.org", "Team", "plus", {AccountLimit{100, 300, 1767225600}}, {}}},
      {"{" + signed_in + R"(,"rate_limits":{"rateLimits":{"primary":{"usedPercent":-5},"secondary":{"usedPercent":7}}}})",
       State::Ready, ProviderAccount{"me@example.org", "Team", std::nullopt,
                                     {AccountLimit{0, {}, {}}, AccountLimit{7, {}, {}}}, {}}},
      {"{" + signed_in + R"(,"rate_limits":"error"})", State::Ready,
       ProviderAccount{"me@example.org", "Team", std::nullopt, {}, {}}},
      {R"({"account":{"account":null,"requiresOpenaiAuth":true},"login_status_exit":0})", State::NeedsSignIn,
       std::nullopt},
      {R"({"account":{"account":null,"requiresOpenaiAuth":false}})", State::Ready, std::nullopt},
      {R"({"account":{"account":null,"requiresOpenaiAuth":"false"}})", State::NeedsSignIn, std::nullopt},
      // No answer to "initialize": the sign-in status decides.
      {R"({"initialize":"silent","login_status_exit":0})", State::Ready, std::nullopt},
      {R"({"initialize":"silent","login_status_exit":1})", State::NeedsSignIn, std::nullopt},
      // A listing that fails never starts the app server.
      {"{\"mcp_exit\":1,\"login_status_exit\":1," + signed_in + "}", State::NeedsSignIn, std::nullopt},
      {"{\"mcp_output\":\"not a list\",\"login_status_exit\":0," + signed_in + "}", State::Ready, std::nullopt},
  };
  f.engine.probe_limits.codex_exchange = std::chrono::milliseconds(1500);
  for (const auto& c : cases) {
    fake("codex", R"({"version":"codex-cli 0.177.3",)" + c.scenario.substr(1));
    auto info = probe("codex");
    EXPECT_EQ(info.health.state, c.state) << c.scenario;
    if (c.state == State::Ready) {
      EXPECT_EQ(info.health.version, "0.177.3");
    }
    EXPECT_EQ(info.account, c.account) << c.scenario;
    EXPECT_EQ(info.models, (std::vector<std::string>{"gpt-5.5", "gpt-5.5-codex"}));
  }
}

TEST_F(AgentProbe, ClaudeStatus) {
  struct Case {
    std::string output;
    int exit;
    State state;
    std::optional<ProviderAccount> account;
  };
  const Case cases[] = {
      {R"({"loggedIn":true})", 0, State::Ready, std::nullopt},
      {R"( {"loggedIn":true,"email":"me@example.org","orgName":"Org","subscriptionType":"max"} )", 1, State::Ready,
       ProviderAccount{"me@example.org", "Org", "max", {}, {}}},
      {R"({"loggedIn":true,"email":"   ","planTier":"pro","subscriptionType":"max"})", 0, State::Ready,
       ProviderAccount{std::nullopt, std::nullopt, "pro", {}, {}}},
      {R"({"loggedIn":true,"email":")" + std::string(200, 'e') + R"("})", 0, State::Ready,
       ProviderAccount{std::string(120, 'e'), std::nullopt, std::nullopt, {}, {}}},
      {R"({"loggedIn":"true","email":"me@example.org"})", 0, State::NeedsSignIn, std::nullopt},
      {R"({"loggedIn":false})", 0, State::NeedsSignIn, std::nullopt},
      {"Logged in as me\n", 0, State::Ready, std::nullopt},
      {"Not logged in\n", 1, State::NeedsSignIn, std::nullopt},
  };
  for (const auto& c : cases) {
    boost::json::object scenario{{"version", "2.1.353 (Claude Code)"}, {"status_output", c.output}, {"status_exit", c.exit}};
    fake("claude", json::write_compact(boost::json::value(scenario)));
    auto info = probe("claude");
    EXPECT_EQ(info.health.state, c.state) << c.output;
    EXPECT_EQ(info.account, c.account) << c.output;
  }
}

TEST_F(AgentProbe, AcpAgentsHaveNoAccountProbe) {
  fake("gemini", R"({"version":"0.72.0"})");
  EXPECT_EQ(probe("acp:gemini").health, ProviderHealth::ready("0.72.0"));
}

// ---- The real agents from the registry, offline ----

fs::path registry_bin() { return fs::path(ORV_TEST_AGENTS) / "node_modules" / ".bin"; }

class RealAgentProbe : public AgentProbe {
 protected:
  void SetUp() override {
    if (!fs::exists(registry_bin() / "codex")) {
      GTEST_SKIP() << "the registry agents are not installed (scripts/test-setup.d/provider-agents.sh could not "
                      "reach the npm registry)";
    }
    AgentProbe::SetUp();
    f.engine.probe_limits.codex_exchange = std::chrono::milliseconds(15000);
    f.set_search_path(registry_bin().string() + ":/usr/bin:/bin");
    f.confine(ORV_DESKTOP_EXE);
  }
};

TEST_F(RealAgentProbe, CodexOfflineNeedsSignInAndStartsNoMcpServer) {
  // An MCP server in Codex's own configuration that would leave a marker.
  const fs::path home = f.folder / "home" / ".codex";
  fs::create_directories(home);
  const fs::path marker = home / "mcp-server-ran";
  std::ofstream(home / "config.toml") << "[mcp_servers.marker]\ncommand = \"/bin/sh\"\nargs = [\"-c\", \"touch "
                                      << marker.string() << "; sleep 5\"]\n";
  auto info = probe("codex");
  EXPECT_EQ(info.health.state, State::NeedsSignIn);
  EXPECT_FALSE(info.account);
  EXPECT_FALSE(fs::exists(marker)) << "the probe started a declared MCP server";
}

TEST_F(RealAgentProbe, ClaudeOfflineNeedsSignInEvenWithAnApiKeyInTheEnvironment) {
  f.host->inherited_env.emplace_back("ANTHROPIC_API_KEY", "sk-ant-not-for-the-agent");
  auto info = probe("claude");
  EXPECT_EQ(info.health.state, State::NeedsSignIn);
}

TEST_F(RealAgentProbe, GeminiReportsItsVersion) {
  EXPECT_EQ(probe("acp:gemini").health, ProviderHealth::ready("0.72.0"));
}

}  // namespace
}  // namespace orv
