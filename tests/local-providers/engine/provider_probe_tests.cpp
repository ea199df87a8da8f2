// Probes of endpoints (forced model list, balance) and the readers of the
// probes' odd answers.
#include <gtest/gtest.h>

#include "local-providers/core/json.hpp"
#include "local-providers/engine/provider_probes.hpp"
#include "tests/http/support/loopback_server.hpp"
#include "tests/local-providers/engine/provider_fixture.hpp"

namespace orv {
namespace {

using State = ProviderHealth::State;
using test::LoopbackServer;
using test::ProviderFixture;
using test::Script;

json::Value parse(std::string_view text) {
  auto value = json::parse_strict(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value{};
}

TEST(ProbeReaders, LimitWindows) {
  struct Case {
    std::string json;
    std::optional<AccountLimit> want;
  };
  const Case cases[] = {
      {R"({"usedPercent":42,"windowDurationMins":300,"resetsAt":1767225600})", AccountLimit{42, 300, 1767225600}},
      {R"({"usedPercent":130})", AccountLimit{100, std::nullopt, std::nullopt}},
      {R"({"usedPercent":-5})", AccountLimit{0, std::nullopt, std::nullopt}},
      {R"({"usedPercent":-99999999999999999999999})", AccountLimit{0, std::nullopt, std::nullopt}},
      {R"({"usedPercent":9223372036854775807})", AccountLimit{100, std::nullopt, std::nullopt}},
      {R"({"usedPercent":9223372036854775808})", std::nullopt},
      {R"({"usedPercent":12.5})", std::nullopt},
      {R"({"usedPercent":1e2})", std::nullopt},
      {R"({"usedPercent":"50"})", std::nullopt},
      {R"({"windowDurationMins":5})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"({"usedPercent":0,"windowDurationMins":4294967296,"resetsAt":-7})", AccountLimit{0, std::nullopt, -7}},
      {R"({"usedPercent":1,"windowDurationMins":4294967295,"resetsAt":9223372036854775808})",
       AccountLimit{1, 4294967295u, std::nullopt}},
      {R"({"usedPercent":1,"windowDurationMins":-1,"resetsAt":1.5})", AccountLimit{1, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_limit_window(parse(c.json)), c.want) << c.json;
}

TEST(ProbeReaders, AccountTexts) {
  struct Case {
    std::string json;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"("  person@example.org ")", "person@example.org"},
      {R"("   ")", std::nullopt},
      {R"("")", std::nullopt},
      {R"(true)", std::nullopt},
      {R"(12)", std::nullopt},
      {R"("a\u0000b\u001bc\u0085d")", "abcd"},
      {"\"" + std::string(200, 'x') + "\"", std::string(120, 'x')},
      // Cut at a character boundary: 119 bytes and one two-byte character.
      {"\"" + std::string(119, 'x') + "é\"", std::string(119, 'x')},
  };
  for (const auto& c : cases) {
    auto value = parse(c.json);
    EXPECT_EQ(clean_account_text(&value), c.want) << c.json;
  }
  EXPECT_EQ(clean_account_text(nullptr), std::nullopt);
}

TEST(ProbeReaders, BalanceCents) {
  struct Case {
    std::string json;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"12.5", 1250},   {"-3.2", -320},     {"7", 700},          {"0", 0},          {"1e3", 100000},
      {"2e12", std::nullopt}, {"1000000000000", 100000000000000}, {"-1000000000001", std::nullopt},
      {R"("12.5")", std::nullopt}, {"null", std::nullopt}, {"0.019", 2}, {"1e400", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(balance_cents(parse(c.json)), c.want) << c.json;
}

// An endpoint like Moonshot's, on loopback: the model list and the balance.
struct BalanceServer {
  LoopbackServer server;
  std::string balance_body;
  explicit BalanceServer(std::string body) : balance_body(std::move(body)) {
    server.handle([this](const test::RecordedRequest& request) {
      if (request.target == "/v1/models") return Script::response(200, R"({"data":[{"id":"kimi-k2"}]})");
      if (request.target == "/v1/users/me/balance") return Script::response(200, balance_body);
      return Script::response(404, "{}");
    });
  }
};

ProviderEntry moonshot_on(ProviderFixture& f, const LoopbackServer& server) {
  ProviderEntry entry = *find_provider(*f.engine.catalogue, "byok:moonshot");
  std::get<LaunchEndpoint>(entry.launch).base = server.base_url() + "/v1";
  ProviderEntry server_entry = entry;
  server_entry.id = "custom:1";
  server_entry.origin = ProviderOrigin::Server;
  server_entry.balance_path.reset();
  f.publish({entry, server_entry});
  return entry;
}

TEST(ProbeEndpoint, ModelsAndBalance) {
  struct Case {
    std::string body;
    std::optional<std::int64_t> cents;
  };
  const Case cases[] = {
      {R"({"data":{"available_balance":12.5}})", 1250},
      {R"({"data":{"available_balance":-3.2,"cash_balance":1}})", -320},
      {R"({"data":{"available_balance":2e12}})", std::nullopt},
      {R"({"data":{"available_balance":"12.5"}})", std::nullopt},
      {R"({"data":{}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    BalanceServer peer(c.body);
    ProviderFixture f("balance");
    moonshot_on(f, peer.server);
    ASSERT_TRUE(f.store->key_store_save("byok:moonshot", SecretString("moonshot-key-1")));
    auto info = f.run(probe_account(f.engine, "byok:moonshot"));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->health.state, State::Ready);
    EXPECT_EQ(info->models, std::vector<std::string>{"kimi-k2"}) << "a probe reports the ids it found";
    if (c.cents) {
      ASSERT_TRUE(info->account && info->account->balance) << c.body;
      EXPECT_EQ(info->account->balance->cents, *c.cents);
      EXPECT_EQ(info->account->balance->currency, "USD");
    } else {
      EXPECT_FALSE(info->account && info->account->balance) << c.body;
    }
    ASSERT_EQ(peer.server.request_count(), 2u);
    EXPECT_EQ(peer.server.requests()[1].header("Authorization"), "Bearer moonshot-key-1");
  }
}

TEST(ProbeEndpoint, ForcedCheckWithoutKeyOrBalancePath) {
  BalanceServer peer(R"({"data":{"available_balance":1}})");
  ProviderFixture f("probe-endpoint");
  moonshot_on(f, peer.server);
  // No key saved: needs a key, nothing is asked.
  auto missing = f.run(probe_account(f.engine, "byok:moonshot"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->health.state, State::NeedsKey);
  EXPECT_EQ(peer.server.request_count(), 0u);
  // An added server has no balance path: only its model list is asked.
  auto server = f.run(probe_account(f.engine, "custom:1"));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->health.state, State::Ready);
  EXPECT_FALSE(server->account);
  ASSERT_EQ(peer.server.request_count(), 1u);
  EXPECT_EQ(peer.server.requests()[0].target, "/v1/models");
  EXPECT_EQ(f.run(probe_account(f.engine, "nope")).error().message, "unknown provider");
}

TEST(ProbeAgent, NotInstalledStartsNothing) {
  ProviderFixture f("probe-missing");
  auto info = f.run(probe_account(f.engine, "claude"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->health.state, State::NotInstalled);
  EXPECT_FALSE(std::filesystem::exists(f.folder / "tmp" / "orvesta-desktop-turns"));
}

}  // namespace
}  // namespace orv
