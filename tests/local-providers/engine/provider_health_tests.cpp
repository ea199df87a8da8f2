// The quick provider report and the endpoint check against real loopback
// servers, and the page and relay forms of a report.
#include <gtest/gtest.h>

#include "local-providers/core/json.hpp"
#include "local-providers/engine/provider_health.hpp"
#include "tests/http/support/loopback_server.hpp"
#include "tests/local-providers/engine/provider_fixture.hpp"

namespace orv {
namespace {

using State = ProviderHealth::State;
using test::LoopbackServer;
using test::ProviderFixture;
using test::Script;

std::map<std::string, State> states(const std::vector<ProviderInfo>& list) {
  std::map<std::string, State> out;
  for (const auto& info : list) out[info.id] = info.health.state;
  return out;
}

TEST(ProviderReport, BuiltInsOnABareMachine) {
  ProviderFixture fixture("bare");
  auto list = fixture.run(describe_providers(fixture.engine));
  ASSERT_EQ(list.size(), 15u);
  std::vector<std::string> ids;
  for (const auto& info : list) ids.push_back(info.id);
  std::vector<std::string> expected_ids;
  for (const auto& entry : built_in_providers()) expected_ids.push_back(entry.id);
  EXPECT_EQ(ids, expected_ids);
  for (const auto& info : list) {
    State want = info.kind == ProviderKind::ApiKey       ? State::NeedsKey
                 : info.kind == ProviderKind::LocalModel ? State::Unreachable
                                                         : State::NotInstalled;
    EXPECT_EQ(info.health.state, want) << info.id;
    EXPECT_FALSE(info.account.has_value()) << info.id;
  }
  // A key makes a key service ready without any request being made.
  ASSERT_TRUE(fixture.store->key_store_save("byok:openai", SecretString("sk-test-123456")));
  EXPECT_EQ(states(fixture.run(describe_providers(fixture.engine)))["byok:openai"], State::Ready);
  // A credential store that cannot be reached is no key problem.
  fixture.store->make_unavailable();
  EXPECT_EQ(states(fixture.run(describe_providers(fixture.engine)))["byok:openai"], State::Unsupported);
}

TEST(ProviderReport, AnAgentOnTheSearchPathIsReady) {
  ProviderFixture fixture("agent-found");
  test::write_program(fixture.folder / "bin" / "codex", "#!/bin/sh\nexit 0\n");
  auto found = states(fixture.run(describe_providers(fixture.engine)));
  EXPECT_EQ(found["codex"], State::Ready);
  EXPECT_EQ(found["claude"], State::NotInstalled);
}

TEST(EndpointHealth, AnswersOfALocalServer) {
  struct Case {
    int status;
    std::string body;
    State want;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {200, R"({"object":"list","data":[{"id":"llama3"},{"name":"x"},{"id":7},{"id":"qwen"}]})", State::Ready,
       {"llama3", "qwen"}},
      {200, R"({"models":[]})", State::Ready, {}},
      {401, R"({"error":"no"})", State::NeedsKey, {}},
      {403, R"({"error":"no"})", State::NeedsKey, {}},
      {500, R"({"error":"boom"})", State::Unreachable, {}},
      {404, "not here", State::Unreachable, {}},
      {429, R"({"error":"slow down"})", State::Unreachable, {}},
      {200, "this is not json", State::Unreachable, {}},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.respond(Script::response(c.status, c.body));
    Settings settings = test::quiet_settings();
    settings.local_endpoints["local:ollama"] = server.base_url() + "/v1";
    ProviderFixture fixture("local-answer", settings);
    auto entry = find_provider(*fixture.engine.catalogue, "local:ollama");
    ASSERT_TRUE(entry);
    auto [health, ids] = fixture.run(endpoint_health(fixture.engine, *entry, false));
    EXPECT_EQ(health.state, c.want) << c.status << " " << c.body;
    EXPECT_EQ(ids, c.ids) << c.body;
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/v1/models");
    // The quick report uses the entry's own models, never the ids it found.
    auto list = fixture.run(describe_providers(fixture.engine));
    EXPECT_EQ(list[12].id, "local:ollama");
    EXPECT_EQ(list[12].health.state, c.want);
    EXPECT_TRUE(list[12].models.empty());
  }
}

TEST(EndpointHealth, KeysAndForce) {
  LoopbackServer server;
  server.respond(Script::response(200, R"({"data":[{"id":"m1"}]})"));
  ProviderFixture fixture("keys-force");
  // A loopback server with a key: the key travels as a bearer token.
  ProviderEntry local = *find_provider(*fixture.engine.catalogue, "local:ollama");
  std::get<LaunchEndpoint>(local.launch).base = server.base_url() + "/v1";
  local.origin = ProviderOrigin::Server;
  local.id = "custom:1";
  // A remote server: ready without a request unless forced.
  ProviderEntry remote = local;
  remote.id = "custom:2";
  remote.kind = ProviderKind::ApiKey;
  std::get<LaunchEndpoint>(remote.launch).needs_key = true;
  fixture.publish({local, remote});
  ASSERT_TRUE(fixture.store->key_store_save("custom:1", SecretString("local-key-1234")));

  auto [health, ids] = fixture.run(endpoint_health(fixture.engine, local, false));
  EXPECT_EQ(health.state, State::Ready);
  EXPECT_EQ(ids, std::vector<std::string>{"m1"});
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer local-key-1234");

  auto quick = fixture.run(endpoint_health(fixture.engine, remote, false));
  EXPECT_EQ(quick.first.state, State::Ready);
  EXPECT_EQ(server.request_count(), 1u) << "a remote server is not asked by the quick report";
  auto forced = fixture.run(endpoint_health(fixture.engine, remote, true));
  EXPECT_EQ(forced.first.state, State::Ready);
  EXPECT_EQ(forced.second, std::vector<std::string>{"m1"});
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_FALSE(server.requests()[1].header("Authorization").has_value());

  // Not an endpoint at all.
  auto codex = *find_provider(*fixture.engine.catalogue, "custom:1");
  codex.launch = LaunchCodex{};
  EXPECT_EQ(fixture.run(endpoint_health(fixture.engine, codex, true)).first.state, State::Unsupported);
}

// Silent servers cost one time limit in all; answers keep catalogue order.
TEST(ProviderReport, SideBySideChecksKeepTheOrderAndTheAnswers) {
  std::vector<std::unique_ptr<LoopbackServer>> servers;
  ProviderFixture fixture("side-by-side");
  std::vector<ProviderEntry> list;
  for (int i = 0; i < 8; ++i) {
    auto& server = servers.emplace_back(std::make_unique<LoopbackServer>());
    if (i % 2 == 0) {
      server->respond(Script().stall());
    } else if (i % 3 == 0) {
      server->respond(Script::response(401, "{}"));
    } else {
      server->respond(Script::response(200, R"({"data":[]})"));
    }
    ProviderEntry entry = *find_provider(*fixture.engine.catalogue, "local:mlx");
    entry.id = "local:" + std::to_string(i);
    std::get<LaunchEndpoint>(entry.launch).base = server->base_url() + "/v1";
    list.push_back(entry);
    // An agent between the servers.
    ProviderEntry agent = *find_provider(*fixture.engine.catalogue, "claude");
    agent.id = "agent:" + std::to_string(i);
    list.push_back(agent);
  }
  auto identity = std::make_shared<HttpIdentity>(*fixture.engine.http);
  identity->limits.quick_timeout = std::chrono::milliseconds(300);
  fixture.engine.http = identity;
  fixture.publish(list);

  auto together = fixture.run(describe_providers(fixture.engine));
  std::vector<ProviderInfo> one_by_one;
  for (auto& item : snapshot_providers(fixture.engine)) {
    one_by_one.push_back(fixture.run(describe_provider(fixture.engine, std::move(item))));
  }
  EXPECT_EQ(together, one_by_one);
  ASSERT_EQ(together.size(), 16u);
  for (int i = 0; i < 8; ++i) {
    const auto& info = together[static_cast<std::size_t>(2 * i)];
    EXPECT_EQ(info.id, "local:" + std::to_string(i));
    State want = i % 2 == 0 ? State::Unreachable : i % 3 == 0 ? State::NeedsKey : State::Ready;
    EXPECT_EQ(info.health.state, want) << info.id;
    EXPECT_EQ(together[static_cast<std::size_t>(2 * i + 1)].health.state, State::NotInstalled);
  }
}

TEST(ProviderForms, PageAndRelay) {
  ProviderFixture fixture("forms");
  {
    std::lock_guard lock(fixture.engine.preferences->mutex);
    fixture.engine.preferences->value.default_models["codex"] = "gpt-5.5";
  }
  ProviderEntry codex = *find_provider(*fixture.engine.catalogue, "codex");
  ProviderAccount account;
  account.email = "a@example.org";
  account.plan = "pro";
  account.limits.push_back(AccountLimit{100, 300, 1767225600});
  account.limits.push_back(AccountLimit{5, std::nullopt, std::nullopt});
  account.balance = AccountBalance{-320, "USD"};
  auto info = assemble_provider_info(fixture.engine, codex, ProviderHealth::ready("0.177.3"), {"gpt-5.5"}, account);
  EXPECT_EQ(provider_info_json(info),
            R"({"id":"codex","title":"Codex","kind":"subscription","health":{"state":"ready","version":"0.177.3"},)"
            R"("models":["gpt-5.5"],"default_model":"gpt-5.5","origin":"built_in","profiles":true,)"
            R"("account":{"email":"a@example.org","organization":null,"plan":"pro","limits":[)"
            R"({"used_percent":100,"window_minutes":300,"resets_at":1767225600},)"
            R"({"used_percent":5,"window_minutes":null,"resets_at":null}],"balance":{"cents":-320,"currency":"USD"}}})");

  struct Case {
    ProviderHealth health;
    std::string json;
  };
  const Case cases[] = {
      {ProviderHealth::ready(), R"({"state":"ready","version":null})"},
      {ProviderHealth::outdated("1.4.9", "1.5.1"), R"({"state":"outdated","version":"1.4.9","minimum":"1.5.1"})"},
      {ProviderHealth::of(State::NotInstalled), R"({"state":"not_installed"})"},
      {ProviderHealth::of(State::NeedsSignIn), R"({"state":"needs_sign_in"})"},
      {ProviderHealth::of(State::NeedsKey), R"({"state":"needs_key"})"},
      {ProviderHealth::of(State::Unreachable), R"({"state":"unreachable"})"},
      {ProviderHealth::of(State::Unsupported), R"({"state":"unsupported"})"},
  };
  ProviderEntry ollama = *find_provider(*fixture.engine.catalogue, "local:ollama");
  for (const auto& c : cases) {
    auto report = assemble_provider_info(fixture.engine, ollama, c.health, {}, std::nullopt);
    EXPECT_EQ(provider_info_json(report),
              R"({"id":"local:ollama","title":"Ollama","kind":"local_model","health":)" + c.json +
                  R"(,"models":[],"default_model":null,"origin":"built_in","profiles":false,"account":null})");
    auto summary = provider_info_value(report);
    EXPECT_EQ(summary, (ProviderSummary{"local:ollama", "Ollama", "local_model",
                                        std::string(wire_name(c.health.state))}));
  }
  EXPECT_EQ(provider_list_json({}), "[]");
}

TEST(ProviderForms, ControlCharactersAreStripped) {
  EXPECT_EQ(strip_control_characters("a\tb\nc\x7f" "d\xc2\x85" "e\xc2\xa0" "f"), "abcde\xc2\xa0" "f");
  EXPECT_EQ(strip_control_characters("Ünïcode ✓"), "Ünïcode ✓");
}

}  // namespace
}  // namespace orv
