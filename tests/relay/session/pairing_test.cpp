// Pairing against the fake Chat service: the signed request, its byte-exact
// body, the service's answers and what each leaves behind.
#include <gtest/gtest.h>

#include "tests/relay/session/loop_fixture.hpp"

namespace orv::relay {
namespace {

using namespace testing;
using boost::json::object;

// The reader takes an object with its members in any order, or an array of exactly three strings
// in the order device id, code, expiry. A missing, extra, repeated or non-string member refuses
// the whole answer. White space may follow the value, but other text may not.
TEST(PairingCodeTest, TheAnswerForms) {
  struct Case {
    const char* body;
    bool valid;
  };
  const Case cases[] = {
      {R"({"device_id":"d","code":"c","expires_at":"e"})", true},
      {R"({"expires_at":"e","code":"c","device_id":"d"} )" "\r\n\t", true},
      {R"(["d","c","e"])", true},
      {R"(["d","c"])", false},
      {R"(["d","c","e","f"])", false},
      {R"({"device_id":"d","code":"c","expires_at":"e","x":"y"})", false},
      {R"({"device_id":"d","code":"c","expires_at":1})", false},
      {R"({"device_id":"d","code":"c","expires_at":null})", false},
      {R"({"device_id":"d","code":"c"})", false},
      {R"({"device_id":"d","device_id":"d","code":"c","expires_at":"e"})", false},
      {R"({"device_id":"d","code":"c","expires_at":"e"}x)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_pairing_code(c.body).has_value(), c.valid) << c.body;
  EXPECT_EQ(read_pairing_code(R"(["d","c","e"])"), (PairingCode{"d", "c", "e"}));
  EXPECT_EQ(pairing_code_json({"d", "c", "e"}), R"({"device_id":"d","code":"c","expires_at":"e"})");
  EXPECT_EQ(pairing_body("K", kDeviceName, kDevicePlatform),
            "{\"hpke_public_key\":\"K\",\"name\":\"\xD0\x9A\xD0\xBE\xD0\xBC\xD0\xBF\xD1\x8C\xD1\x8E\xD1\x82\xD0\xB5\xD1"
            "\x80 \xD1\x81 Linux\",\"platform\":\"linux\"}");
}

class PairingTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so the tests below need no check
  // of their own.
  void SetUp() override {
    if (!fake_service_installed()) GTEST_SKIP() << "the fake service is not installed (npm ci)";
  }
};

// One service and one harness serve all the cases in turn. The refusals come first, so the store
// is still empty while they run, and the two successes then write over one another.
TEST_F(PairingTest, TheServicesAnswers) {
  FakeService service;
  RelayHarness relay(service.base_url());
  struct Case {
    int status;
    std::optional<std::string> raw;
    std::optional<std::string> device_id;
    std::optional<std::string> error;  // none: paired
  };
  // An answer can parse and still be refused: "a.b" is read as a device id but fails the id check,
  // which has its own message. The raw text, where given, stands in for the answer's whole body.
  const std::vector<Case> cases = {
      {500, std::nullopt, std::nullopt, "Chat refused the pairing"},
      {200, R"({"device_id":"a.b","code":"c","expires_at":"e"})", std::nullopt, "Chat's device id is malformed"},
      {200, R"({"device_id":"d","code":"c"})", std::nullopt, "Chat's pairing answer is malformed"},
      {200, "not json", std::nullopt, "Chat's pairing answer is malformed"},
      {201, R"(["dev-7","CODE","soon"])", std::nullopt, std::nullopt},
      {201, std::nullopt, "dev-8", std::nullopt},
  };
  for (const auto& c : cases) {
    object command{{"cmd", "pairing"}, {"status", c.status}};
    if (c.raw) command["raw"] = *c.raw;
    if (c.device_id) command["device_id"] = *c.device_id;
    service.command(command);
    // The store's save counter runs on across cases, so each case compares it with its own
    // starting value.
    const auto before = relay.store->calls(MemoryKeyStore::Operation::Save);
    auto result = relay.pair();
    // Taking one event per case keeps the events in step with the cases. It also carries the
    // service's verdict on the request, which must be good even when the answer is a refusal.
    auto seen = service.wait_event("pairing");
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->at("ok").as_bool()) << boost::json::serialize(seen->at("problems"));
    if (c.error) {
      ASSERT_FALSE(result) << c.status;
      EXPECT_EQ(result.error().message, *c.error);
      // A refused answer must end the pairing before anything is written to the key store.
      EXPECT_EQ(relay.store->calls(MemoryKeyStore::Operation::Save), before);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    auto record = load_device_record(*relay.store);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->device_id, result->device_id);
    EXPECT_EQ(relay.state(), (DeviceState{DeviceStateCode::Pending, result->device_id}));
  }
  // The store holds dev-8 after dev-7 was paired before it: a new pairing replaces the old record.
  EXPECT_EQ(load_device_record(*relay.store)->device_id, "dev-8");
}

// The first pairing sets the baseline, device-1. The two failures after it come from different
// stages, the local save and the service's answer, and neither may disturb that baseline.
TEST_F(PairingTest, FailuresLeaveStateAndRecordAlone) {
  FakeService service;
  RelayHarness relay(service.base_url());
  ASSERT_TRUE(relay.pair());
  const auto state = relay.state();
  const auto wake = relay.core.relay_wake->snapshot();

  // This failure strikes after the service has answered, so the service has issued a device that
  // the program does not keep. The store's own message reaches the caller unchanged.
  relay.store->fail(MemoryKeyStore::Operation::Save, new_engine_error(EngineErrorKind::Unavailable, "the key could not be saved"));
  auto failed = relay.pair();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the key could not be saved");
  relay.store->heal();

  // Status 426 is told apart from other refusals: it gets its own message and also raises the
  // update flag in the core.
  service.command(object{{"cmd", "pairing"}, {"status", 426}});
  auto update = relay.pair();
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message, "app update required");
  EXPECT_TRUE(update_required(relay.core));

  EXPECT_EQ(relay.state(), state);
  EXPECT_EQ(relay.core.relay_wake->snapshot(), wake);
  EXPECT_EQ(load_device_record(*relay.store)->device_id, "device-1");
  // Three calls to pair() give three requests, so the pairing whose save failed did reach the
  // service.
  ASSERT_TRUE(service.wait_event("pairing"));
  ASSERT_TRUE(service.wait_event("pairing"));
  ASSERT_TRUE(service.wait_event("pairing"));
}

TEST_F(PairingTest, AnUnreachableServiceAndTheTimeLimit) {
  RelayHarness closed("http://127.0.0.1:1");
  auto unreachable = closed.pair();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message, "Chat could not be reached");

  // A service that accepts and never answers.
  test::LoopbackServer silent;
  // The connection stays open without an answer, so only the 200 ms limit can end this pairing.
  // The caller sees the same message as for a refused connection.
  silent.respond(test::Script().stall());
  RelayHarness relay(silent.base_url());
  PairingOptions options;
  options.time_limit = std::chrono::milliseconds(200);
  auto late = relay.pair(options);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Chat could not be reached");
  EXPECT_EQ(relay.store->size(), 0u);
}

// The gate holds the first answer back, which keeps the first pairing inside the lock for as long
// as the test needs.
TEST_F(PairingTest, ASecondPairingWaitsForTheFirst) {
  test::LoopbackServer gated;
  gated.handle([](const test::RecordedRequest&) {
    test::Script script;
    script.gate("answer");
    const std::string body = R"({"device_id":"d","code":"c","expires_at":"e"})";
    script.send(test::Script::head(201, {{"Content-Length", std::to_string(body.size())}}) + body);
    return script;
  });
  RelayHarness relay(gated.base_url());
  auto first = relay.runtime.spawn(start_device_pairing(relay.core));
  // Once the first request stands at the gate, the first pairing surely owns the lock. Spawning
  // the second any sooner would leave the order to chance.
  ASSERT_TRUE(gated.wait_until([](const test::LoopbackServer& s) { return s.waiting_at("answer") == 1; }));
  auto second = relay.runtime.spawn(start_device_pairing(relay.core));
  // While the first holds the lock, the second sends nothing.
  for (int i = 0; i < 20 && relay.core.pairing_lock->waiters() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above polls for about 200 ms at most. A waiter count of 1 shows that the second has
  // reached the lock, so the single request means it is blocked, not merely late to start.
  EXPECT_EQ(relay.core.pairing_lock->waiters(), 1u);
  EXPECT_EQ(gated.request_count(), 1u);
  gated.open_gate("answer");
  ASSERT_TRUE(first.wait_blocking().value());
  ASSERT_TRUE(second.wait_blocking().value());
  // The second pairing sends a request of its own once the lock is free; it does not share the
  // first one's answer.
  EXPECT_EQ(gated.request_count(), 2u);
}

}  // namespace
}  // namespace orv::relay
