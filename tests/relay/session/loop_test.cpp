// The relay loop against the fake Chat service: pairing, the connection and
// its provider report, relayed turns on the loopback model server, cancels,
// replays, foreign keys, refusals, back-off, the 4403 rule and the idle bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "local-providers/relay/crypto/device_keys.hpp"
#include "tests/relay/session/loop_fixture.hpp"

namespace orv::relay {
namespace {

using namespace testing;
using Kind = RelayEvent::Kind;
using boost::json::object;
using test::content_delta;
using test::Script;
using test::sse_event;

// GTEST_SKIP returns from the function it stands in. Used in SetUp, it also keeps the test body
// from running, so no test starts a FakeService without its Node modules.
#define REQUIRE_SERVICE() \
  if (!fake_service_installed()) GTEST_SKIP() << "the fake service is not installed (npm ci)"

// Builds the model server's answer to one turn: an event that carries only the role, then one
// event for each delta. With stall set, no "[DONE]" is sent and the response stays open, so the
// turn is still running when a test cancels it.
Script sse_turn(const std::vector<std::string>& deltas, bool stall = false) {
  Script script = Script::sse_head();
  std::string body = sse_event(R"({"choices":[{"index":0,"delta":{"role":"assistant"}}]})");
  for (const auto& d : deltas) body += sse_event(content_delta(d));
  if (stall) {
    script.chunk(body).stall();
  } else {
    body += sse_event("[DONE]");
    script.chunk(body).end_chunks();
  }
  return script;
}

// The provider id must match the "local:test" entry that RelayHarness publishes in the engine's
// catalogue, which leads to the loopback model server.
object turn_body(std::string content, std::uint64_t max_output = 100000) {
  return object{{"provider", "local:test"},
                {"model", "llama3"},
                {"messages", boost::json::array{object{{"role", "user"}, {"content", content}}}},
                {"max_output_bytes", max_output}};
}
// A browser call is refused at once with "tool_denied" and needs no scripted model answer, which
// makes it a cheap request for tests that only ask whether a message was handled.
object screenshot_body() { return object{{"tool", "browser_screenshot"}, {"input", object{}}}; }

class RelayLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_SERVICE(); }
};

// Takes one device through its whole life, from pairing to removal, so the steps depend on their
// order. Both wait functions move a cursor: events passed over are gone for later waits, while
// answers_to, all and violations look at the full record.
TEST_F(RelayLoopTest, PairsConnectsReportsAndServesTurns) {
  FakeService service;
  RelayHarness relay(service.base_url(), {{"local:test", "Test server", "local_model", "ready"}});
  RelayOptions options;
  options.timings = scaled_timings();
  relay.start(options);

  // Waiting for this first makes sure that the loop already sits in its unpaired wait when the
  // pairing arrives, so the pairing has to wake it.
  ASSERT_TRUE(relay.wait(Kind::Unpaired));
  EXPECT_EQ(device_status_json(relay.state()), R"({"state":"unpaired","device_id":null})");

  auto code = relay.pair();
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, (PairingCode{"device-1", "ABCD-1234", "2030-01-01T00:00:00Z"}));
  EXPECT_TRUE(relay.store->contains("relay:device"));
  auto paired = service.wait_event("pairing");
  ASSERT_TRUE(paired);
  EXPECT_TRUE(paired->at("ok").as_bool()) << boost::json::serialize(paired->at("problems"));
  EXPECT_EQ(text_of(*paired, "user_agent"), "Orvesta-Desktop/0.2.2 Linux");

  // The wake cuts the unpaired wait short; the upgrade carries a proof made
  // with the paired key.
  auto upgrade = service.wait_event("upgrade");
  ASSERT_TRUE(upgrade);
  EXPECT_TRUE(upgrade->at("proof_ok").as_bool()) << boost::json::serialize(upgrade->at("problems"));
  EXPECT_EQ(text_of(*upgrade, "raw_target"), "/desktop/relay?device_id=device-1");
  EXPECT_EQ(text_of(*upgrade, "user_agent"), "Orvesta-Desktop/0.2.2 Linux");
  ASSERT_TRUE(relay.wait(Kind::Connected));
  auto report = service.wait_event("suppliers");
  ASSERT_TRUE(report);
  EXPECT_EQ(boost::json::serialize(report->at("providers")),
            R"([{"id":"local:test","title":"Test server","kind":"local_model","state":"ready"}])");
  EXPECT_EQ(relay.state(), (DeviceState{DeviceStateCode::Connected, "device-1"}));

  // A turn streams its deltas and ends with done.
  relay.model_server.respond(sse_turn({"Hel", "lo", " there"}));
  service.command(request("t1", turn_body("hi")));
  auto done = final_answer(service, "t1");
  ASSERT_TRUE(done);
  EXPECT_EQ(boost::json::serialize(done->at("body")), R"({"done":{"stop":"end_turn"}})");
  // The final answer has a number of its own but no text: three deltas take 0, 1 and 2 and "done"
  // takes 3. Comparing the whole list shows gaps, repeats and wrong order alike.
  std::string text;
  std::vector<std::int64_t> seqs;
  for (const auto& a : service.answers_to("t1")) {
    seqs.push_back(a.at("seq").as_int64());
    if (!a.at("final").as_bool()) text += a.at("body").at("delta").at("text").as_string();
  }
  EXPECT_EQ(text, "Hello there");
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{0, 1, 2, 3}));

  // A cancel mid-turn: exactly one "cancelled".
  relay.model_server.respond(sse_turn({"first"}, /*stall=*/true));
  service.command(request("t2", turn_body("hold on")));
  // Waits for the first delta, so the cancel meets a turn that is already streaming and not one
  // still waiting to start.
  ASSERT_TRUE(service.wait([](const object& e) { return is_event(e, "answer") && text_of(e, "name") == "t2"; }));
  service.command(object{{"cmd", "cancel"}, {"name", "t2"}});
  auto cancelled = final_answer(service, "t2");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(boost::json::serialize(cancelled->at("body")),
            R"({"error":{"code":"cancelled","message":"the request was cancelled"}})");
  service.command(object{{"cmd", "cancel"}, {"name", "t2"}});  // a second cancel is silent

  // Requests that get no answer at all; each is followed by a browser call
  // that is answered inline, so its answer shows that the one before was
  // handled (answers leave in order).
  service.command(request("b1", screenshot_body()));
  // The answer must be in before the replay is sent; only then does the count of one further down
  // show that the replay got none.
  ASSERT_TRUE(final_answer(service, "b1"));
  service.command(object{{"cmd", "replay"}, {"name", "b1"}});
  // The next requests are copies of a valid call with one thing wrong each: the recipient, the
  // ciphertext, the id, the encapsulated key, then the time. The same body is answered for "b1"
  // and "b2", so the body cannot be the cause of the silence.
  object foreign = request("f1", screenshot_body());
  foreign["to"] = "other";
  service.command(foreign);
  object tampered = request("x1", screenshot_body());
  tampered["tamper"] = "ct";
  service.command(tampered);
  object relabelled = request("x2", screenshot_body());
  relabelled["tamper"] = "id";
  service.command(relabelled);
  object short_key = request("x3", screenshot_body());
  short_key["tamper"] = "enc";
  service.command(short_key);
  object stale = request("x4", screenshot_body());
  // Dates the request 400 seconds into the past, further back than the relay accepts.
  stale["skew_ms"] = -400000;
  service.command(stale);
  // A cancel in clear text for an id that no running request has must pass without an answer and
  // without ending the connection.
  service.command(object{{"cmd", "text"}, {"text", R"({"type":"Cancel","id":"x"})"}});
  service.command(request("b2", screenshot_body()));
  auto sentinel = final_answer(service, "b2");
  ASSERT_TRUE(sentinel);
  EXPECT_EQ(boost::json::serialize(sentinel->at("body")),
            R"({"error":{"code":"tool_denied","message":"this device runs no local browser"}})");
  // One answer in total for "b1": the first sending got it and the replay added none.
  EXPECT_EQ(service.answers_to("b1").size(), 1u);
  for (const char* silent : {"f1", "x1", "x2", "x3", "x4"}) EXPECT_TRUE(service.answers_to(silent).empty()) << silent;

  // A workspace call is refused while no folder is offered; a turn body with
  // a further key is malformed.
  service.command(request("w1", object{{"tool", "local_list_files"}, {"input", object{}}}));
  auto w1 = final_answer(service, "w1");
  ASSERT_TRUE(w1);
  EXPECT_EQ(boost::json::serialize(w1->at("body")),
            R"({"error":{"code":"tool_denied","message":"this device opens no folder to the assistant"}})");
  object with_tools = turn_body("hi");
  // Even an empty "tools" array makes the body malformed, because the key itself is not accepted.
  with_tools["tools"] = boost::json::array{};
  service.command(request("m1", with_tools));
  auto m1 = final_answer(service, "m1");
  ASSERT_TRUE(m1);
  EXPECT_EQ(boost::json::serialize(m1->at("body")),
            R"({"error":{"code":"invalid_request","message":"the request is malformed, too large or carries tools"}})");

  // A change of the providers sends a new report; a change that the report
  // does not show sends none.
  relay.set_suppliers({{"local:test", "Test server", "local_model", "unreachable"}});
  // The first report was already taken above, so this wait can only return a newer one.
  auto second = service.wait_event("suppliers");
  ASSERT_TRUE(second);
  EXPECT_EQ(text_of(second->at("providers").as_array().at(0).as_object(), "state"), "unreachable");

  // A 403 for a device that connected earlier in this run is final at any
  // age: the record goes and the device is unpaired.
  service.command(object{{"cmd", "upgrade"}, {"statuses", boost::json::array{403}}});
  // The 403 has to be in place before the drop, because the loop reconnects by itself and the next
  // upgrade must meet it.
  service.command(object{{"cmd", "drop"}});
  ASSERT_TRUE(relay.wait(Kind::Ended));
  auto refused = relay.wait(Kind::Refused);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->final_refusal);
  ASSERT_TRUE(relay.wait(Kind::Unpaired));
  EXPECT_FALSE(relay.store->contains("relay:device"));
  EXPECT_TRUE(relay.wait_state(DeviceState{DeviceStateCode::Unpaired, std::nullopt}));

  // Counts over the whole run: the report sent on connecting and the one after the state became
  // "unreachable". A report repeated without a visible change would make it three.
  EXPECT_EQ(service.all([](const object& e) { return is_event(e, "suppliers"); }).size(), 2u);
  EXPECT_TRUE(service.violations().empty()) << boost::json::serialize(boost::json::value_from(service.violations()));
}

// Tries each turn limit on both sides of its bound. Refused cases must come back as
// "invalid_request"; admitted ones may end in some other way, since only admission is tested.
TEST_F(RelayLoopTest, TurnLimitsAreCheckedBeforeTheEngine) {
  FakeService service;
  RelayHarness relay(service.base_url());
  RelayOptions options;
  options.timings = scaled_timings();
  // Limits this small let a case go over exactly one of them by a little while it stays within the
  // others.
  options.turn_limits.max_messages = 4;
  options.turn_limits.max_content_bytes = 10;
  options.turn_limits.max_output_bytes = 100;
  relay.start(options);
  ASSERT_TRUE(relay.pair());
  ASSERT_TRUE(relay.wait(Kind::Connected));
  relay.model_server.respond(sse_turn({"ok"}));

  // Repeats the same content n times, so the content total of a case is n times its length.
  auto messages = [](std::size_t n, std::string content) {
    boost::json::array out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(object{{"role", "user"}, {"content", content}});
    return out;
  };
  struct Case {
    const char* name;
    boost::json::array messages;
    std::uint64_t max_output;
    bool admitted;
  };
  // The content limit applies to the sum over all messages: two of 6 bytes make 12 and are
  // refused, two of 5 make exactly 10 and pass. The bounds themselves are allowed, as with 4
  // messages or 100 output bytes, while zero messages and zero output are refused.
  const std::vector<Case> cases = {
      {"none", messages(0, ""), 10, false},          {"too many", messages(5, "a"), 10, false},
      {"most", messages(4, "a"), 10, true},          {"content over", messages(2, "abcdef"), 10, false},
      {"content at bound", messages(2, "abcde"), 10, true}, {"no output", messages(1, "a"), 0, false},
      {"output over", messages(1, "a"), 101, false},  {"output at bound", messages(1, "a"), 100, true},
  };
  for (const auto& c : cases) {
    object body = turn_body("");
    body["messages"] = c.messages;
    body["max_output_bytes"] = c.max_output;
    service.command(request(c.name, body));
    // Each case is answered in full before the next is sent, so turns do not overlap and one case
    // cannot affect another.
    auto answer = final_answer(service, c.name);
    ASSERT_TRUE(answer) << c.name;
    // Only this code counts as a refusal by the limits; an error with another code still means
    // that the turn was admitted.
    const bool refused = answer->at("body").as_object().contains("error") &&
                         text_of(answer->at("body").at("error").as_object(), "code") == "invalid_request";
    EXPECT_EQ(!refused, c.admitted) << c.name << ": " << boost::json::serialize(answer->at("body"));
  }
  EXPECT_TRUE(service.violations().empty());
}

// The replay table is kept in a file: the same sealed request, sent before
// and after a restart, is answered exactly once (a second answer would be
// sealed under the same key and nonces).
TEST_F(RelayLoopTest, ARequestReplayedAfterARestartIsNotAnsweredAgain) {
  FakeService service;
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and creates a
  // folder of its own for each run.
  std::string pattern = (std::filesystem::temp_directory_path() / "relay-restart-XXXXXX").string();
  const std::filesystem::path folder = ::mkdtemp(pattern.data());
  const auto file = folder / "relay-request-ids";
  RelayHarness relay(service.base_url());
  // The table is put in place before start, because the loop works with the core that it is given
  // there.
  relay.core.seen_request_ids = std::make_shared<SeenRequestIds>(RequestIdLimits{}, file);
  ASSERT_TRUE(relay.pair());
  RelayOptions options;
  options.timings = scaled_timings();
  relay.start(options);
  ASSERT_TRUE(relay.wait(Kind::Connected));
  service.command(request("b1", screenshot_body()));
  ASSERT_TRUE(final_answer(service, "b1"));

  // The application ends and starts again: a new loop, its table read back.
  relay.stop();
  // The service must have seen the old connection close; otherwise the commands below could still
  // go out on it.
  ASSERT_TRUE(service.wait_event("closed"));
  // A new object on the same file stands in for the restarted process: it can know the id of "b1"
  // only from what the first table wrote.
  relay.core.seen_request_ids = std::make_shared<SeenRequestIds>(RequestIdLimits{}, file);
  relay.start(options);
  ASSERT_TRUE(relay.wait(Kind::Connected));
  service.command(object{{"cmd", "replay"}, {"name", "b1"}});
  // Sent after the replay as a marker. Answers leave in order, so once "b2" is answered the replay
  // has been handled and the count below is settled.
  service.command(request("b2", screenshot_body()));
  ASSERT_TRUE(final_answer(service, "b2"));
  EXPECT_EQ(service.answers_to("b1").size(), 1u);
  EXPECT_TRUE(service.violations().empty());
  // The loop ends before the folder is removed, so it cannot write to the table's file during the
  // removal.
  relay.stop();
  std::filesystem::remove_all(folder);
}

// For a device that has not connected in this run, a 403 is judged by the age of the pairing: at
// about 600 seconds the record stays and the device is pending, at 660 seconds it is removed. The
// first test covers the other case, where age does not count.
TEST_F(RelayLoopTest, AYoungPairingIsKeptAndAnOldOneRemoved) {
  FakeService service;
  RelayHarness relay(service.base_url());
  auto fresh = make_device_keys();
  ASSERT_TRUE(fresh);
  const std::uint64_t now = filetime_to_unix_seconds(current_filetime());
  // Writes the record straight into the store, since pairing through the service would date it now
  // and not 600 seconds back.
  ASSERT_TRUE(save_device_record(*relay.store, "dev-old", now - 600, fresh->keys_text.view()));
  // Two refusals are queued, one for each age, before the loop starts and makes its first attempt.
  service.command(object{{"cmd", "upgrade"}, {"statuses", boost::json::array{403, 403}}});
  RelayOptions options;
  options.timings = scaled_timings();
  relay.start(options);

  auto young = relay.wait(Kind::Refused);
  ASSERT_TRUE(young);
  EXPECT_FALSE(young->final_refusal);
  // The loop sets the state after it reports the refusal: wait for the state.
  EXPECT_TRUE(relay.wait_state(DeviceState{DeviceStateCode::Pending, "dev-old"}));
  EXPECT_TRUE(relay.store->contains("relay:device"));

  // 60 seconds later the same pairing is 660 seconds old.
  relay.clock_shift = 60LL * 10'000'000;
  // The shift is in FILETIME units of 100 nanoseconds, so 10,000,000 of them make a second. It
  // moves only the clock that the loop reads, so the test need not wait a minute.
  auto old = relay.wait(Kind::Refused);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->final_refusal);
  // The record's removal is reported before the unpaired state, so the waits have to come in this
  // order.
  ASSERT_TRUE(relay.wait(Kind::RecordRemoved));
  ASSERT_TRUE(relay.wait(Kind::Unpaired));
  EXPECT_FALSE(relay.store->contains("relay:device"));
  EXPECT_TRUE(relay.wait_state(DeviceState{DeviceStateCode::Unpaired, std::nullopt}));
}

TEST_F(RelayLoopTest, FailedAttemptsBackOffAndANewPairingCutsTheWaitShort) {
  FakeService service;
  RelayHarness relay(service.base_url());
  ASSERT_TRUE(relay.pair());
  // Four of the five failures feed the loop below; the fifth meets the attempt that the new
  // pairing starts.
  service.command(object{{"cmd", "upgrade"}, {"statuses", boost::json::array{500, 500, 500, 500, 500}}});
  RelayOptions options;
  options.timings = scaled_timings();
  // The lower cap is reached on the third delay, which keeps the test short and still shows that
  // the doubling stops.
  options.timings.longest_back_off = 20 * kUnit;
  relay.start(options);

  std::vector<RelayDuration> delays;
  // Each round takes the failure first and then its delay, the order in which the loop reports
  // them. A wait passes over events that do not match, so asking the other way round would lose
  // the failure.
  for (int i = 0; i < 4; ++i) {
    auto failed = relay.wait(Kind::ConnectFailed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    auto wait = relay.wait(Kind::BackOff);
    ASSERT_TRUE(wait);
    delays.push_back(wait->delay);
  }
  // The delay doubles from 5 units to 10 and 20; the fourth would be 40 but is held at the cap.
  // With a unit of 10 ms these are 50, 100, 200 and 200 ms.
  EXPECT_EQ(delays, (std::vector<RelayDuration>{5 * kUnit, 10 * kUnit, 20 * kUnit, 20 * kUnit}));
  // The device stays paired through failed attempts: offline, with its id kept.
  EXPECT_EQ(relay.state(), (DeviceState{DeviceStateCode::Offline, "device-1"}));

  // A pairing during a wait starts the next attempt with the delay back at 5.
  ASSERT_TRUE(relay.pair());
  ASSERT_TRUE(relay.wait(Kind::ConnectFailed));
  auto after = relay.wait(Kind::BackOff);
  ASSERT_TRUE(after);
  // Without the reset the delay would still be at the cap of 20 units.
  EXPECT_EQ(after->delay, 5 * kUnit);
}

// A first 4403 close is followed by an attempt at once, the next by a back-off, and so on in turn.
// The successful connection between two closes does not restart this alternation, so a service
// that keeps closing with 4403 is not called in a tight loop.
TEST_F(RelayLoopTest, A4403CloseRetriesAtOnceEveryOtherTime) {
  FakeService service;
  RelayHarness relay(service.base_url());
  ASSERT_TRUE(relay.pair());
  RelayOptions options;
  options.timings = scaled_timings();
  relay.start(options);

  std::vector<bool> waited;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(relay.wait(Kind::Connected));
    service.command(object{{"cmd", "close"}, {"code", 4403}});
    auto ended = relay.wait(Kind::Ended);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->close_4403);
    std::vector<RelayEvent> passed;
    // Collects the events from the end of the connection up to the next attempt. A BackOff among
    // them means that the loop waited; none means that it retried at once.
    ASSERT_TRUE(relay.wait(Kind::Attempt, &passed));
    waited.push_back(std::any_of(passed.begin(), passed.end(), [](const RelayEvent& e) { return e.kind == Kind::BackOff; }));
  }
  // The third close is retried at once again, which shows an alternation and not a single free
  // retry.
  EXPECT_EQ(waited, (std::vector<bool>{false, true, false}));

  // Another close code: the back-off from 5.
  ASSERT_TRUE(relay.wait(Kind::Connected));
  service.command(object{{"cmd", "close"}, {"code", 1000}});
  auto ended = relay.wait(Kind::Ended);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->close_4403);
  auto wait = relay.wait(Kind::BackOff);
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->delay, 5 * kUnit);
}

TEST_F(RelayLoopTest, PingsAreAnsweredAndKeepTheConnectionSilenceDropsIt) {
  FakeService service;
  RelayHarness relay(service.base_url());
  ASSERT_TRUE(relay.pair());
  RelayOptions options;
  options.timings = scaled_timings();
  // The idle bound and the ping spacing are this test's own, short ones.
  constexpr auto idle = std::chrono::milliseconds(250);
  // 250 ms over 5 gives 50 ms between pings, so ten of them last at least 500 ms. The connection
  // outlives the bound only if pings restart the idle count.
  constexpr auto spacing = idle / 5;
  // The scaled default is 60 seconds, longer than the 30 seconds that the harness waits for an
  // event, so the silence below would not be noticed in time.
  options.timings.idle_limit = idle;
  relay.start(options);
  ASSERT_TRUE(relay.wait(Kind::Connected));

  // Pings at a fifth of the idle bound, for twice the bound.
  for (int i = 0; i < 10; ++i) {
    service.command(object{{"cmd", "ping"}});
    // Waiting for each pong shows that the relay answers each ping, not just that it stays
    // connected.
    ASSERT_TRUE(service.wait_event("pong"));
    std::this_thread::sleep_for(spacing);
  }
  EXPECT_TRUE(service.all([](const object& e) { return is_event(e, "closed"); }).empty());
  EXPECT_EQ(relay.state().state, DeviceStateCode::Connected);

  // Silence: the desktop drops the connection.
  ASSERT_TRUE(relay.wait(Kind::Ended));
  // Both ends are checked: the loop reports the end, and the service sees its side of the
  // connection close.
  ASSERT_TRUE(service.wait_event("closed"));
}

// A binary message counts as an ordinary end: the loop backs off before it tries again, and the
// 4403 rule with its immediate retry does not apply.
TEST_F(RelayLoopTest, ABinaryMessageEndsTheConnection) {
  FakeService service;
  RelayHarness relay(service.base_url());
  ASSERT_TRUE(relay.pair());
  RelayOptions options;
  options.timings = scaled_timings();
  relay.start(options);
  ASSERT_TRUE(relay.wait(Kind::Connected));
  service.command(object{{"cmd", "binary"}});
  auto ended = relay.wait(Kind::Ended);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->close_4403);
  ASSERT_TRUE(relay.wait(Kind::BackOff));
}

TEST_F(RelayLoopTest, A426ParksTheLoopUntilTheFlagClears) {
  FakeService service;
  RelayHarness relay(service.base_url());
  ASSERT_TRUE(relay.pair());
  // Only one 426 is queued, so the attempt after the flag is lowered is accepted.
  service.command(object{{"cmd", "upgrade"}, {"statuses", boost::json::array{426}}});
  RelayOptions options;
  options.timings = scaled_timings();
  relay.start(options);
  auto failed = relay.wait(Kind::ConnectFailed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 426);
  // Parked takes the place of a back-off: the loop makes no further attempt on a timer and waits
  // for the flag to change.
  ASSERT_TRUE(relay.wait(Kind::Parked));
  // The refusal shows in two places, the general check that pairing uses and the demanded flag.
  // The test later lowers the separate required flag, which is the one that the parked loop waits
  // on.
  EXPECT_TRUE(update_required(relay.core));
  EXPECT_TRUE(relay.core.relay_update_required->demanded.snapshot());
  EXPECT_EQ(relay.state().state, DeviceStateCode::Offline);

  // Pairing refuses while an update is required.
  auto refused = relay.pair();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "app update required");

  // The update gate lowers the flag: the loop connects.
  relay.core.relay_update_required->required.send(false);
  // The loop was not started again, so lowering the flag alone has woken it.
  ASSERT_TRUE(relay.wait(Kind::Connected));
}

}  // namespace
}  // namespace orv::relay
