/*
 * Checks how the answers to relayed requests are written as JSON, sealed and put on the outgoing
 * queue. Bodies and frames are compared with exact text. The sink tests send through an
 * AnswerSink, then drain its queue and open the frames with the same key, the request id and the
 * sequence number, so an answer under a wrong label does not open. The sink shares a table of
 * pending requests with its owner: a final answer takes the request's entry out, and passing the
 * output limit uses that entry to cancel the turn. An entry therefore has to be recorded before
 * the events arrive.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include <boost/json.hpp>

#include "local-providers/core/base64.hpp"
#include "local-providers/relay/client/answers.hpp"
#include "local-providers/relay/crypto/hpke.hpp"

namespace orv::relay {
namespace {

// Sealing and opening in these tests share this key, which has the 32 bytes that the sealer
// requires.
const std::vector<std::uint8_t> kAnswerKey(32, 0x5a);
constexpr std::string_view kId = "0195f0a2-7c1e-7abc-8def-0123456789ab";

TEST(AnswerBodies, Json) {
  // Optional members without a value are left out of the JSON altogether, not written as null.
  BrowserResult bare{"https://a.example/", "A", {}, {}, {}, {}, {}};
  BrowserResult full{"u", "t", "x", true, "/9j/", 120.0, false};
  BrowserResult nan = bare;
  // JSON has no form for NaN or infinity, so such a number becomes null. That differs from an
  // absent `scroll_y`, which leaves no member behind.
  nan.scroll_y = std::numeric_limits<double>::quiet_NaN();
  BrowserResult inf = bare;
  inf.scroll_y = -std::numeric_limits<double>::infinity();
  const std::pair<AnswerBody, std::string> cases[] = {
      {AnswerBody{AnswerBody::Delta{"he said \"hi\"\n"}}, R"({"delta":{"text":"he said \"hi\"\n"}})"},
      {AnswerBody{AnswerBody::Done{"end_turn"}}, R"({"done":{"stop":"end_turn"}})"},
      {AnswerBody{AnswerBody::Browser{bare}}, R"({"browser":{"result":{"url":"https://a.example/","title":"A"}}})"},
      {AnswerBody{AnswerBody::Browser{full}},
       R"({"browser":{"result":{"url":"u","title":"t","text":"x","truncated":true,"image_jpeg":"/9j/","scroll_y":120.0,"found":false}}})"},
      {AnswerBody{AnswerBody::Browser{nan}}, R"({"browser":{"result":{"url":"https://a.example/","title":"A","scroll_y":null}}})"},
      {AnswerBody{AnswerBody::Browser{inf}}, R"({"browser":{"result":{"url":"https://a.example/","title":"A","scroll_y":null}}})"},
      {AnswerBody{AnswerBody::Workspace{boost::json::parse(R"({"b":1,"a":[true,null]})")}},
       R"({"workspace":{"result":{"b":1,"a":[true,null]}}})"},
      {engine_error_to_answer(new_engine_error(EngineErrorKind::Sandbox, "the launch is too long for a command line")),
       R"({"error":{"code":"sandbox","message":"the launch is too long for a command line"}})"},
      {AnswerBody{AnswerBody::Delta{"bad \xff byte"}}, "{\"delta\":{\"text\":\"bad \xef\xbf\xbd byte\"}}"},
  };
  // The comparison is by text, so the order of members counts as well: the workspace value keeps
  // `b` before `a`. The byte 0xff is not valid UTF-8 and comes out as the three bytes ef bf bd,
  // the replacement character.
  for (const auto& [body, json] : cases) EXPECT_EQ(answer_body_json(body), json);
}

TEST(AnswerBodies, ShortestDoubles) {
  const std::pair<double, const char*> cases[] = {
      {120.0, "120.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {0.1, "0.1"}, {1234.5, "1234.5"}, {-3.25, "-3.25"},
      {1e21, "1e21"},   {1.5e-7, "1.5e-07"},
  };
  for (const auto& [value, text] : cases) {
    const std::string written = shortest_double(value);
    // The text has to be compared too, because -0.0 and 0.0 are equal as numbers and the round
    // trip below would not notice a lost sign. Whole numbers keep `.0`, and a short exponent is
    // filled to two digits, as in `1.5e-07`.
    EXPECT_EQ(written, text);
    // Reading the text back must give exactly the same double, so short must not mean rounded.
    EXPECT_EQ(std::stod(written), value);
  }
}

TEST(AnswerBodies, ErrorCodesAreTheKindNames) {
  const std::pair<EngineErrorKind, const char*> kinds[] = {
      {EngineErrorKind::UsageLimit, "usage_limit"}, {EngineErrorKind::AuthRequired, "auth_required"},
      {EngineErrorKind::Unavailable, "unavailable"}, {EngineErrorKind::ToolDenied, "tool_denied"},
      {EngineErrorKind::Sandbox, "sandbox"},         {EngineErrorKind::Protocol, "protocol"},
      {EngineErrorKind::InvalidRequest, "invalid_request"},
  };
  for (const auto& [kind, code] : kinds) {
    const auto body = engine_error_to_answer(TurnEvent::failed(new_engine_error(kind, "m")));
    EXPECT_EQ(answer_body_json(body), std::string(R"({"error":{"code":")") + code + R"(","message":"m"}})");
  }
  // A cancelled turn is sent as an error too, with a code of its own that none of the kinds above
  // produces.
  EXPECT_EQ(answer_body_json(engine_error_to_answer(TurnEvent::cancelled())),
            R"({"error":{"code":"cancelled","message":"the request was cancelled"}})");
  EXPECT_EQ(answer_body_json(engine_error_to_answer(TurnEvent::delta("d"))), R"({"delta":{"text":"d"}})");
  EXPECT_EQ(answer_body_json(engine_error_to_answer(TurnEvent::done("s"))), R"({"done":{"stop":"s"}})");
}

TEST(DesktopFrames, Json) {
  // This number is 2^64 - 2. It does not fit a signed 64-bit integer and a double would round it,
  // so the frame has to write it as an unsigned integer.
  EXPECT_EQ(desktop_frame_json(DesktopFrame{DesktopFrame::Answer{"i", 18446744073709551614ull, "abc_-"}}),
            R"({"type":"answer","id":"i","seq":18446744073709551614,"ct":"abc_-"})");
  // With no providers the list is still present, as an empty array.
  EXPECT_EQ(desktop_frame_json(DesktopFrame{DesktopFrame::Suppliers{}}), R"({"type":"suppliers","providers":[]})");
  EXPECT_EQ(desktop_frame_json(DesktopFrame{DesktopFrame::Suppliers{
                {{"codex", "Codex", "subscription", "ready"}, {"ollama", "Ollama", "local_model", "unreachable"}}}}),
            R"({"type":"suppliers","providers":[{"id":"codex","title":"Codex","kind":"subscription","state":"ready"},)"
            R"({"id":"ollama","title":"Ollama","kind":"local_model","state":"unreachable"}]})");
}

TEST(AnswerSealing, KeyAndNonce) {
  // One byte short of the 32 is refused when the sealer is made, before anything could be sealed.
  auto short_key = make_answer_sealer(kId, std::vector<std::uint8_t>(31, 1));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message, "the answer key is malformed");
  const auto nonce = AnswerSealer::nonce_for(0x0102030405060708ull);
  // The nonce is 12 bytes long: four zeros, then the sequence number with its highest byte first.
  EXPECT_EQ(std::vector<std::uint8_t>(nonce.begin(), nonce.end()),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  const auto aad = AnswerSealer::aad_for("id", 258);
  // The additional data is the id's bytes followed by the number in eight bytes, highest first;
  // 258 is 1 * 256 + 2 and so ends in 1, 2.
  EXPECT_EQ(aad, (std::vector<std::uint8_t>{'i', 'd', 0, 0, 0, 0, 0, 0, 1, 2}));
}

// ---- Sinks ----

struct Opened {
  std::uint64_t seq;
  std::string body;
};

// The nonce and the additional data are rebuilt from the arguments, which lets a test claim a
// false id or number for a real ciphertext. Bad base64 and a failed authentication both give none.
std::optional<std::string> open_answer(std::string_view id, std::uint64_t seq, std::string_view ct) {
  auto sealed = base64url_decode(ct);
  if (!sealed) return std::nullopt;
  const auto nonce = AnswerSealer::nonce_for(seq);
  auto opened = hpke::aead_open(kAnswerKey, nonce, AnswerSealer::aad_for(id, seq), *sealed);
  if (!opened) return std::nullopt;
  return std::string(opened->span().begin(), opened->span().end());
}

// Takes what is queued now and does not wait for more, so sending threads must be joined first.
std::vector<DesktopFrame> drain(OutgoingReceiver& queue) {
  std::vector<DesktopFrame> frames;
  while (auto frame = queue.try_recv()) frames.push_back(std::move(*frame));
  return frames;
}

std::vector<Opened> open_all(OutgoingReceiver& queue) {
  std::vector<Opened> out;
  for (auto& frame : drain(queue)) {
    // `std::get` throws for another kind of frame, which fails the test.
    const auto& answer = std::get<DesktopFrame::Answer>(frame.frame);
    EXPECT_EQ(answer.id, kId);
    auto body = open_answer(answer.id, answer.seq, answer.ct);
    EXPECT_TRUE(body) << "seq " << answer.seq;
    // A body that does not open is kept as an empty string, so the indexes still line up with the
    // sequence numbers.
    out.push_back({answer.seq, body.value_or("")});
  }
  return out;
}

// Stands in for the turn engine and notes which turn ids it was asked to cancel, in order. The
// lock covers the calls; the tests read the list once the events have been delivered.
struct RecordingCanceller : TurnCanceller {
  void cancel_pending(std::string_view turn_id) override {
    std::lock_guard guard(mutex);
    cancelled.emplace_back(turn_id);
  }
  std::mutex mutex;
  std::vector<std::string> cancelled;
};

// One request as the relay holds it: its queue, the table, the sink and the canceller. The table
// starts empty, so a test adds the entry it needs.
struct Request {
  OutgoingSender sender;
  OutgoingReceiver queue;
  std::shared_ptr<PendingRequests> pending = std::make_shared<PendingRequests>();
  std::shared_ptr<AnswerSink> sink;
  std::shared_ptr<RecordingCanceller> engine = std::make_shared<RecordingCanceller>();

  Request() {
    std::tie(sender, queue) = make_outgoing_queue();
    auto sealer = make_answer_sealer(kId, kAnswerKey);
    // The sealer moves into the sink, so one place gives out this request's sequence numbers,
    // starting at 0.
    sink = std::make_shared<AnswerSink>(std::string(kId), sender, pending, std::move(*sealer));
  }
  void record_turn(std::string turn_id) {
    // The key is the request id, while the turn id is the value; `emplace` would leave an existing
    // entry as it is.
    pending->with_lock([&](PendingRequests::Map& map) { map.emplace(std::string(kId), PendingTurn{std::move(turn_id)}); });
  }
};

TEST(AnswerSinks, ATurnStreamsThenFinishesOnce) {
  Request r;
  r.record_turn("turn-1");
  // The limit of 100 bytes is far above the five bytes sent, so it plays no part here.
  auto turn_sink = RelayTurnSink::make(r.sink, r.engine, 100);
  turn_sink(TurnEvent::delta("Hel"));
  turn_sink(TurnEvent::delta("lo"));
  turn_sink(TurnEvent::done("end_turn"));
  EXPECT_TRUE(answer_finished(*r.sink));
  // The final event has taken the entry out of the table without another call.
  EXPECT_EQ(r.pending->size(), 0u);
  // Once the final answer is out, later ones are dropped without an error and use up no number:
  // exactly three answers are expected.
  send_answer(*r.sink, AnswerBody{AnswerBody::Delta{"late"}});
  send_answer(*r.sink, answer_error("protocol", "late"));

  const auto answers = open_all(r.queue);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].seq, 0u);
  EXPECT_EQ(answers[0].body, R"({"delta":{"text":"Hel"}})");
  EXPECT_EQ(answers[1].seq, 1u);
  EXPECT_EQ(answers[1].body, R"({"delta":{"text":"lo"}})");
  EXPECT_EQ(answers[2].seq, 2u);
  EXPECT_EQ(answers[2].body, R"({"done":{"stop":"end_turn"}})");
  EXPECT_TRUE(r.engine->cancelled.empty());  // a turn that ends by itself is not cancelled
}

// The limit is 5 bytes of text. `abc` and `def` make 6, so the second delta is replaced as a whole
// by the error, not cut short. `ab` and `cde` make exactly 5 and pass. `abcdef` is too long by
// itself, so the error becomes the first answer, with number 0.
TEST(AnswerSinks, TheOutputLimit) {
  struct Case {
    std::vector<std::string> deltas;
    std::vector<std::string> bodies;
    bool cancelled;
  } cases[] = {
      {{"abc", "def"},
       {R"({"delta":{"text":"abc"}})", R"({"error":{"code":"invalid_request","message":"the answer passed its size limit"}})"},
       true},
      {{"ab", "cde"}, {R"({"delta":{"text":"ab"}})", R"({"delta":{"text":"cde"}})"}, false},
      {{"abcdef"}, {R"({"error":{"code":"invalid_request","message":"the answer passed its size limit"}})"}, true},
  };
  for (const auto& c : cases) {
    Request r;
    r.record_turn("turn-9");
    auto turn_sink = RelayTurnSink::make(r.sink, r.engine, 5);
    for (const auto& d : c.deltas) turn_sink(TurnEvent::delta(d));
    // Whatever the turn still says after the limit is not sent.
    if (c.cancelled) turn_sink(TurnEvent::cancelled());
    const auto answers = open_all(r.queue);
    ASSERT_EQ(answers.size(), c.bodies.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].seq, i);
      EXPECT_EQ(answers[i].body, c.bodies[i]);
    }
    // The id passed on is the turn's, taken from the table entry, and not the request's.
    EXPECT_EQ(r.engine->cancelled, c.cancelled ? std::vector<std::string>{"turn-9"} : std::vector<std::string>{});
    // Passing the limit finishes the request. The row that stays within it has had no final event,
    // so it remains open.
    EXPECT_EQ(answer_finished(*r.sink), c.cancelled);
  }
}

TEST(AnswerSinks, FinishingRemovesTheEntryAndGivesItBack) {
  Request r;
  bool aborted = false;
  r.pending->with_lock([&](PendingRequests::Map& map) {
    map.emplace(std::string(kId), PendingTask{[&] { aborted = true; }, r.sink});
  });
  auto removed = finish_request(*r.sink, AnswerBody{AnswerBody::Workspace{boost::json::value(nullptr)}});
  ASSERT_TRUE(removed);
  // The caller receives the removed entry itself and can see whether a task or a turn had been
  // pending.
  EXPECT_TRUE(std::holds_alternative<PendingTask>(*removed));
  EXPECT_FALSE(aborted);  // releasing a task entry does not abort the task
  // The second finish finds the answer already given: it returns no entry and queues nothing,
  // which the count of one below confirms.
  EXPECT_FALSE(finish_request(*r.sink, answer_error("protocol", "again")));
  EXPECT_EQ(open_all(r.queue).size(), 1u);
}

TEST(AnswerSinks, AClosedQueueDiscardsAndAGoneTableIsFine) {
  Request r;
  r.queue.close();
  // This drops the last reference the test holds to the table while the sink is still in use.
  r.pending.reset();  // the connection ended
  send_answer(*r.sink, AnswerBody{AnswerBody::Delta{"x"}});
  EXPECT_FALSE(finish_request(*r.sink, AnswerBody{AnswerBody::Done{"s"}}));
  // The sink counts as finished even though the answer could not be delivered and no entry was
  // there to remove.
  EXPECT_TRUE(answer_finished(*r.sink));
  EXPECT_TRUE(drain(r.queue).empty());
}

TEST(AnswerSinks, RelabelledAnswersDoNotOpen) {
  Request r;
  send_answer(*r.sink, AnswerBody{AnswerBody::Delta{"same"}});
  send_answer(*r.sink, AnswerBody{AnswerBody::Delta{"same"}});
  auto frames = drain(r.queue);
  ASSERT_EQ(frames.size(), 2u);
  const auto& a = std::get<DesktopFrame::Answer>(frames[0].frame);
  const auto& b = std::get<DesktopFrame::Answer>(frames[1].frame);
  // The same text under the same key gives different ciphertexts, because each number makes its
  // own nonce.
  EXPECT_NE(a.ct, b.ct);
  EXPECT_TRUE(open_answer(kId, 0, a.ct));
  EXPECT_FALSE(open_answer(kId, 1, a.ct));
  EXPECT_FALSE(open_answer(kId, 0, b.ct));
  // Only the last character of the id differs. The nonce depends on the number alone, so here it
  // is the additional data that makes the opening fail.
  EXPECT_FALSE(open_answer("0195f0a2-7c1e-7abc-8def-0123456789ac", 0, a.ct));
}

TEST(AnswerSinks, OneFinalAnswerUnderManyThreadsWithGapFreeSequenceNumbers) {
  constexpr int kThreads = 8;
  constexpr int kDeltas = 50;
  for (int round = 0; round < 5; ++round) {
    Request r;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // A delta that comes after another thread's final answer is dropped, so the number of
        // answers varies between rounds. The test checks their order and the single end, not a
        // total of 400.
        for (int i = 0; i < kDeltas; ++i) send_answer(*r.sink, AnswerBody{AnswerBody::Delta{std::to_string(t)}});
        finish_request(*r.sink, AnswerBody{AnswerBody::Done{"thread " + std::to_string(t)}});
        // By now this thread's finish has returned, so some final answer is in place, its own or
        // another thread's, and none of these may reach the queue.
        for (int i = 0; i < 5; ++i) send_answer(*r.sink, AnswerBody{AnswerBody::Delta{"after"}});
      });
    }
    for (auto& thread : threads) thread.join();
    const auto answers = open_all(r.queue);
    ASSERT_FALSE(answers.empty());
    int finals = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      // Taking a number and queueing its frame must be one step; otherwise two threads could swap
      // places and the queue would be out of order.
      EXPECT_EQ(answers[i].seq, i);
      if (answers[i].body.starts_with(R"({"done")")) ++finals;
      EXPECT_NE(answers[i].body, R"({"delta":{"text":"after"}})");
    }
    EXPECT_EQ(finals, 1);
    // The final answer must also be the last frame, so no delta may slip in behind it.
    EXPECT_TRUE(answers.back().body.starts_with(R"({"done")"));
  }
}

TEST(AnswerSinks, TheLastSequenceNumberIsNeverUsed) {
  auto [sender, queue] = make_outgoing_queue();
  // The sealer starts at 2^64 - 2, so one usable number is left before the highest value.
  auto sealer = make_answer_sealer(kId, kAnswerKey, 18446744073709551614ull);
  ASSERT_TRUE(sealer);
  // The sink is given an empty table reference; sending answers must work without one.
  AnswerSink sink(std::string(kId), sender, {}, std::move(*sealer));
  send_answer(sink, AnswerBody{AnswerBody::Delta{"a"}});
  EXPECT_FALSE(answer_finished(sink));
  send_answer(sink, AnswerBody{AnswerBody::Delta{"b"}});  // would need the last number
  // Running out of numbers ends the request with no final answer, since that answer would need a
  // number as well. The `Done` below is dropped for the same reason.
  EXPECT_TRUE(answer_finished(sink));
  send_answer(sink, AnswerBody{AnswerBody::Done{"s"}});
  const auto answers = open_all(queue);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].seq, 18446744073709551614ull);
  EXPECT_EQ(answers[0].body, R"({"delta":{"text":"a"}})");
}

}  // namespace
}  // namespace orv::relay
