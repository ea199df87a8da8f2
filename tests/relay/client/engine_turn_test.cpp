// A relayed turn on the real turn engine, against a loopback OpenAI-compatible
// server: the answers it streams and the cancel that the output limit sends.
#include <gtest/gtest.h>

#include <future>

#include "local-providers/core/base64.hpp"
#include "local-providers/engine/key_store_memory.hpp"
#include "local-providers/engine/provider_engine.hpp"
#include "local-providers/turns/turn_admission.hpp"
#include "local-providers/relay/client/answers.hpp"
#include "local-providers/relay/client/turn_table_canceller.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "tests/http/support/loopback_server.hpp"

namespace orv::relay {
namespace {

using test::content_delta;
using test::LoopbackServer;
using test::Script;
using test::sse_event;

// The sink seals with this key and `answers()` opens with it, so both have to use the same one.
const std::vector<std::uint8_t> kKey(32, 0x42);
constexpr std::string_view kId = "0195f0a2-7c1e-7abc-8def-0123456789ab";

// Runs a real turn from admission to its last answer: the engine reads the loopback server's
// stream, its events go through the relay's sink, and the sealed frames wait in the queue until
// `answers()` opens them. The tests wait for the end of the turn before they read the queue.
class EngineTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto entries = std::make_shared<std::vector<ProviderEntry>>();
    ProviderEntry e;
    e.id = "local:test";
    e.title = "Test server";
    e.kind = ProviderKind::LocalModel;
    e.origin = ProviderOrigin::BuiltIn;
    e.launch = LaunchEndpoint{server.base_url() + "/v1", false};
    entries->push_back(std::move(e));
    // The catalogue has to hold the entry before a turn is admitted, because `admit` names the
    // provider by its id.
    engine.catalogue->publish(std::move(entries));
    std::tie(sender, queue) = make_outgoing_queue();
    auto sealer = make_answer_sealer(kId, kKey);
    sink = std::make_shared<AnswerSink>(std::string(kId), sender, pending, std::move(*sealer));
  }

  // Admits the turn with a RelayTurnSink and records it as the relay does:
  // a turn that already finished its answer is cancelled instead.
  std::string admit(std::uint64_t max_output_bytes) {
    // The canceller works on the engine's own turn table, so passing the limit stops the real
    // turn.
    auto relay = RelayTurnSink::make(sink, std::make_shared<TurnTableCanceller>(engine.turns), max_output_bytes);
    auto id = admit_turn(engine, "local:test", "llama3", {{ChatRole::User, "hello"}},
                         TurnEventSink([relay, this](TurnEvent event) {
                           // Read before the event is moved into the relay, after which its
                           // content can no longer be relied on.
                           const bool final = event.is_final();
                           relay(std::move(event));
                           // Set after the relay has handled the event, so a test that wakes up
                           // finds the final answer already queued. A promise takes a value once,
                           // so this relies on a turn having a single final event.
                           if (final) ended.set_value();
                         }));
    EXPECT_TRUE(id) << (id ? "" : id.error().message);
    if (!id) return {};
    // The turn is already running and may even have ended. The look at the sink and the insert
    // happen under one lock, so nobody else using the table can come in between them.
    pending->with_lock([&](PendingRequests::Map& map) {
      if (answer_finished(*sink)) {
        cancel_pending(*engine.turns, *id);
      } else {
        map.emplace(std::string(kId), PendingTurn{*id});
      }
    });
    return *id;
  }

  // Empties the queue without waiting and opens each frame under the id and number it carries; a
  // frame that does not open is kept as an empty text.
  std::vector<std::pair<std::uint64_t, std::string>> answers() {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    while (auto frame = queue.try_recv()) {
      const auto& answer = std::get<DesktopFrame::Answer>(frame->frame);
      auto sealed = base64url_decode(answer.ct);
      auto opened = hpke::aead_open(kKey, AnswerSealer::nonce_for(answer.seq),
                                    AnswerSealer::aad_for(answer.id, answer.seq), *sealed);
      EXPECT_TRUE(opened);
      out.emplace_back(answer.seq, opened ? std::string(opened->span().begin(), opened->span().end()) : "");
    }
    return out;
  }

  // The time limit turns a turn that never ends into a failed test instead of a hanging one.
  bool wait_ended() { return ended_future.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }

  // Declared before the engine that is built on it, so it is destroyed after the engine.
  rt::Runtime runtime;
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  ProviderEngine engine = make_provider_engine(runtime, keys, "1.0.0");
  LoopbackServer server;
  OutgoingSender sender;
  OutgoingReceiver queue;
  std::shared_ptr<PendingRequests> pending = std::make_shared<PendingRequests>();
  std::shared_ptr<AnswerSink> sink;
  std::promise<void> ended;
  // Has to come after `ended`, since members are initialised in the order of declaration. The
  // future can be taken from a promise only once, so it is kept here.
  std::future<void> ended_future = ended.get_future();
};

// An opening event that carries a role and no text. It must not become an answer: the first text
// still gets number 0.
const std::string kRole = sse_event(R"({"choices":[{"index":0,"delta":{"role":"assistant"}}]})");

TEST_F(EngineTurn, ATurnStreamsItsAnswersAndEndsThem) {
  Script script = Script::sse_head();
  // Both deltas arrive in one chunk, yet they must come out as two answers, because the events set
  // the bounds and not the network chunks.
  script.chunk(kRole + sse_event(content_delta("Hel")) + sse_event(content_delta("lo")) + sse_event("[DONE]"))
      .end_chunks();
  server.respond(script);
  admit(100);
  ASSERT_TRUE(wait_ended());
  const auto got = answers();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<std::uint64_t, std::string>{0, R"({"delta":{"text":"Hel"}})"}));
  EXPECT_EQ(got[1], (std::pair<std::uint64_t, std::string>{1, R"({"delta":{"text":"lo"}})"}));
  EXPECT_EQ(got[2], (std::pair<std::uint64_t, std::string>{2, R"({"done":{"stop":"end_turn"}})"}));
  // The entry is gone whichever came first, the end of the turn or its recording in `admit`.
  EXPECT_EQ(pending->size(), 0u);
}

TEST_F(EngineTurn, TheOutputLimitAnswersAnErrorAndCancelsTheTurn) {
  // The second delta waits until the turn is recorded, as it would be by the
  // time a real answer streams; then it takes the text past 5 bytes.
  Script script = Script::sse_head();
  // The first delta uses 3 of the 5 bytes and the second would make 6. The stall then keeps the
  // response open, so the server never ends the turn by itself.
  script.chunk(kRole + sse_event(content_delta("abc"))).gate("recorded").chunk(sse_event(content_delta("def"))).stall();
  server.respond(script);
  admit(5);
  // `admit` has returned by now, so the entry is in the table; opening the gate any earlier could
  // let the limit be passed with no turn id to cancel.
  ASSERT_TRUE(server.wait_until([](const LoopbackServer& s) { return s.waiting_at("recorded") == 1; }));
  server.open_gate("recorded");
  ASSERT_TRUE(wait_ended());  // the stalled stream ends only through the cancel
  const auto got = answers();
  // The cancelled turn still reports its own end, which must not follow the error as a third
  // answer.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<std::uint64_t, std::string>{0, R"({"delta":{"text":"abc"}})"}));
  EXPECT_EQ(got[1], (std::pair<std::uint64_t, std::string>{
                        1, R"({"error":{"code":"invalid_request","message":"the answer passed its size limit"}})"}));
  EXPECT_EQ(pending->size(), 0u);
  // The cancel must reach the network as well: the engine closes its connection although the
  // server was still holding it open.
  EXPECT_TRUE(server.wait_until([](const LoopbackServer& s) { return s.connections_closed() == 1; }));
}

}  // namespace
}  // namespace orv::relay
