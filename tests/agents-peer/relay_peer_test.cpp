// A turn through the relay (the fake Chat service) on the real Claude Code
// and Codex: every answer opens with the request's own key, in order.
#include <gtest/gtest.h>

#include "tests/agents-peer/peers.hpp"
#include "tests/relay/session/loop_fixture.hpp"

namespace orv::relay {
namespace {

using namespace testing;
using Kind = RelayEvent::Kind;
using boost::json::object;

object turn_request(std::string name, std::string provider) {
  object body{{"provider", std::move(provider)},
              {"model", "default"},
              {"messages", boost::json::array{object{{"role", "user"}, {"content", "Say hello"}}}},
              {"max_output_bytes", 100000}};
  return object{{"cmd", "request"}, {"name", std::move(name)}, {"body", std::move(body)}};
}

TEST(RelayedAgentTurn, ArrivesSealedAndInOrder) {
  if (!orv::test::peers_installed() || !fake_service_installed()) {
    GTEST_SKIP() << "the agents or the fake service are not installed";
  }
  const char* ns = std::getenv("ORV_AGENT_PEER_NAMESPACE");
  if (ns == nullptr || std::string(ns) != "1") {
    GTEST_SKIP() << "needs a private network namespace (root)";
  }
  orv::test::PeerWorld world(ORV_DESKTOP_EXE);
  FakeService service;
  RelayHarness relay(service.base_url(),
                     {{"claude", "Claude Code", "subscription", "ready"}, {"codex", "Codex", "subscription", "ready"}},
                     [&](ProviderEngine& engine) { world.install(engine); });
  RelayOptions options;
  options.timings = scaled_timings();
  relay.start(options);
  ASSERT_TRUE(relay.wait(Kind::Unpaired));
  ASSERT_TRUE(relay.pair());
  ASSERT_TRUE(relay.wait(Kind::Connected));

  for (const std::string provider : {"claude", "codex"}) {
    const std::string name = "turn-on-" + provider;
    service.command(turn_request(name, provider));
    auto done = service.wait([&](const object& e) {
      return is_event(e, "answer") && text_of(e, "name") == name && e.at("final").as_bool();
    });
    ASSERT_TRUE(done) << provider;
    EXPECT_EQ(boost::json::serialize(done->at("body")), R"({"done":{"stop":"end_turn"}})") << provider;
    std::string text;
    std::vector<std::int64_t> seqs, want;
    for (const auto& a : service.answers_to(name)) {
      want.push_back(static_cast<std::int64_t>(seqs.size()));
      seqs.push_back(a.at("seq").as_int64());
      if (!a.at("final").as_bool()) text += a.at("body").at("delta").at("text").as_string();
    }
    EXPECT_EQ(text, "Hello, world") << provider;
    EXPECT_EQ(seqs, want) << provider;
    EXPECT_GE(seqs.size(), 2u) << provider;
  }
  EXPECT_TRUE(service.violations().empty());
}

}  // namespace
}  // namespace orv::relay
