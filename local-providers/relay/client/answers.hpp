// Everything the desktop says back about one relay request goes through its
// AnswerSink: streamed turn text, one final answer (a turn's end, a browser or
// workspace result, or an error), each written as a small JSON body, sealed
// with ChaCha20-Poly1305 under a key exported from the request's own HPKE
// exchange, numbered, and queued as an "answer" frame on the connection's
// outgoing queue. A request gets exactly one final answer and nothing after it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "local-providers/core/error.hpp"
#include "local-providers/core/secret.hpp"
#include "local-providers/engine/turn_event.hpp"
#include "local-providers/relay/crypto/hpke.hpp"
#include "local-providers/runtime/mpsc.hpp"

namespace orv::relay {

// ---- Frames to the service ----

struct SupplierEntry {
  std::string id;
  std::string title;
  std::string kind;
  std::string state;
  friend bool operator==(const SupplierEntry&, const SupplierEntry&) = default;
};

struct DesktopFrame {
  struct Answer {
    std::string id;
    std::uint64_t seq = 0;
    std::string ct;  // base64url without padding
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct Suppliers {
    std::vector<SupplierEntry> providers;
    friend bool operator==(const Suppliers&, const Suppliers&) = default;
  };
  std::variant<Answer, Suppliers> frame;
};

// {"type":"answer","id":…,"seq":…,"ct":…} or
// {"type":"suppliers","providers":[{"id","title","kind","state"}…]}, compact.
std::string desktop_frame_json(const DesktopFrame& frame);

// The connection's outgoing queue: unbounded, many senders (the relay loop
// and every answer sink), one reader (the loop's pump). Sending never waits;
// once the queue is closed a frame is dropped.
using OutgoingSender = rt::MpscSender<DesktopFrame>;
using OutgoingReceiver = rt::MpscReceiver<DesktopFrame>;
inline std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue() { return rt::mpsc<DesktopFrame>(); }

// ---- Answer bodies ----

struct BrowserResult {
  std::string url;
  std::string title;
  std::optional<std::string> text;
  std::optional<bool> truncated;
  std::optional<std::string> image_jpeg;  // base64 of a JPEG
  std::optional<double> scroll_y;         // a value that is not finite is written null
  std::optional<bool> found;
};

struct AnswerBody {
  struct Delta { std::string text; };
  struct Done { std::string stop; };
  struct Browser { BrowserResult result; };
  struct Workspace { boost::json::value result; };
  struct Error { std::string code; std::string message; };
  std::variant<Delta, Done, Browser, Workspace, Error> body;

  bool is_final() const noexcept { return !std::holds_alternative<Delta>(body); }
};

// {"delta":{"text":…}}, {"done":{"stop":…}}, {"browser":{"result":{…}}},
// {"workspace":{"result":…}}, {"error":{"code":…,"message":…}}, compact.
// Texts that are not valid UTF-8 are written with U+FFFD in place of each
// bad sequence, so the body is always valid JSON.
std::string answer_body_json(const AnswerBody& body);
void append_browser_result(std::string& out, const BrowserResult& result);
// The shortest text that reads back to the same double, whole values with ".0".
std::string shortest_double(double value);

AnswerBody answer_error(std::string_view code, std::string_view message);
AnswerBody engine_error_to_answer(const EngineError& error);
AnswerBody engine_error_to_answer(const TurnEvent& event);
inline constexpr std::string_view kCancelledCode = "cancelled";
inline constexpr std::string_view kCancelledMessage = "the request was cancelled";

// ---- Sealing ----

inline constexpr std::string_view kAnswerExporterContext = "orvesta-desktop-relay/v1 answer";

// Export("orvesta-desktop-relay/v1 answer", 32) of the request's context.
Result<SecretBytes> derive_answer_key(const hpke::Context& request_context);

class AnswerSealer {
 public:
  AnswerSealer(AnswerSealer&&) noexcept = default;
  AnswerSealer& operator=(AnswerSealer&&) noexcept = default;

  const std::string& id() const noexcept { return id_; }
  std::uint64_t seq() const noexcept { return seq_; }

  // nonce = 4 zero bytes || seq (8 bytes big-endian); aad = id || seq (8 bytes big-endian).
  static std::array<std::uint8_t, hpke::kNonceSize> nonce_for(std::uint64_t seq) noexcept;
  static std::vector<std::uint8_t> aad_for(std::string_view id, std::uint64_t seq);

  // Seals `buffer` in place at the current seq (ciphertext then tag) and gives
  // the seq used; the caller advances it with `advance` once the frame is built.
  Result<std::uint64_t> seal_in_place(std::string& buffer) const;
  void advance() noexcept { ++seq_; }

 private:
  friend Result<AnswerSealer> make_answer_sealer(std::string_view id, std::span<const std::uint8_t> key,
                                                 std::uint64_t first_seq);
  AnswerSealer(SecretBytes key, std::string id, std::uint64_t seq) noexcept
      : key_(std::move(key)), id_(std::move(id)), seq_(seq) {}

  SecretBytes key_;
  std::string id_;
  std::uint64_t seq_ = 0;
};

// Protocol "the answer key is malformed" unless the key is 32 bytes. A
// request's answers start at 0; `first_seq` exists for the tests of the
// sequence's end.
Result<AnswerSealer> make_answer_sealer(std::string_view id, std::span<const std::uint8_t> key,
                                        std::uint64_t first_seq = 0);

// ---- The turn engine's side ----

// What the relay needs of the turn engine to stop a turn: look the turn id up
// in the turn table and fire its cancellation signal; unknown ids do nothing.
class TurnCanceller {
 public:
  virtual ~TurnCanceller() = default;
  virtual void cancel_pending(std::string_view turn_id) = 0;
};

inline void cancel_pending(TurnCanceller& engine, std::string_view turn_id) { engine.cancel_pending(turn_id); }

// ---- Requests that can still be stopped ----

class AnswerSink;

struct PendingTask {
  std::function<void()> abort;  // stops the spawned task at its current wait
  std::shared_ptr<AnswerSink> sink;
};
struct PendingTurn {
  std::string turn_id;
};
using PendingRequest = std::variant<PendingTask, PendingTurn>;

class PendingRequests {
 public:
  using Map = std::unordered_map<std::string, PendingRequest>;

  // Runs `f(map)` under the table's lock. Lock order: this lock may be held
  // while an AnswerSink's lock is taken, never the reverse.
  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard guard(mutex_);
    return std::forward<F>(f)(map_);
  }

  std::optional<PendingRequest> remove(std::string_view id);
  // Empties the table (the end of a connection) and gives what it held.
  Map take_all();
  std::size_t size();

 private:
  std::mutex mutex_;
  Map map_;
};

// ---- The answer channel of one request ----

class AnswerSink {
 public:
  AnswerSink(std::string id, OutgoingSender outgoing, std::weak_ptr<PendingRequests> pending, AnswerSealer sealer)
      : id_(std::move(id)), outgoing_(std::move(outgoing)), pending_(std::move(pending)), sealer_(std::move(sealer)) {}
  AnswerSink(const AnswerSink&) = delete;
  AnswerSink& operator=(const AnswerSink&) = delete;

  const std::string& id() const noexcept { return id_; }

 private:
  friend void send_answer(AnswerSink& sink, const AnswerBody& body);
  friend std::optional<PendingRequest> finish_request(AnswerSink& sink, const AnswerBody& body);
  friend bool answer_finished(AnswerSink& sink);
  friend std::uint64_t add_delta_bytes(AnswerSink& sink, std::size_t bytes);

  const std::string id_;
  const OutgoingSender outgoing_;
  // Weak: the table holds sinks of its tasks; a sink that outlives its
  // connection finds no table and removes nothing.
  const std::weak_ptr<PendingRequests> pending_;
  std::mutex mutex_;  // guards the three fields below
  AnswerSealer sealer_;
  std::uint64_t delta_total_ = 0;
  bool finished_ = false;
};

// Seals and queues one answer. Nothing is sent once a final answer was
// attempted; a final body marks the request finished before anything can
// fail. A sealing failure or an exhausted sequence also finishes it.
void send_answer(AnswerSink& sink, const AnswerBody& body);
// send_answer, then removes the request's entry from the table (outside the
// sink's lock) and gives it; releasing a task entry does not abort the task.
std::optional<PendingRequest> finish_request(AnswerSink& sink, const AnswerBody& body);
bool answer_finished(AnswerSink& sink);
// Adds streamed bytes to the sink's count (saturating) and gives the new total.
std::uint64_t add_delta_bytes(AnswerSink& sink, std::size_t bytes);

// ---- The turn engine's sink for a relayed turn ----

inline constexpr std::string_view kOutputLimitMessage = "the answer passed its size limit";

class RelayTurnSink {
 public:
  RelayTurnSink(std::shared_ptr<AnswerSink> sink, std::shared_ptr<TurnCanceller> engine, std::uint64_t max_output_bytes)
      : sink_(std::move(sink)), engine_(std::move(engine)), max_output_bytes_(max_output_bytes) {}

  // A delta that takes the streamed total above the limit is not sent: the
  // request ends with invalid_request "the answer passed its size limit" and
  // the turn is cancelled. Other events become answers as they are.
  void relay_turn_event(const TurnEvent& event);

  // The engine's callable; it shares this sink's answer channel and engine
  // handle until the engine drops it.
  static TurnEventSink make(std::shared_ptr<AnswerSink> sink, std::shared_ptr<TurnCanceller> engine,
                            std::uint64_t max_output_bytes);

 private:
  std::shared_ptr<AnswerSink> sink_;
  std::shared_ptr<TurnCanceller> engine_;
  std::uint64_t max_output_bytes_;
};

}  // namespace orv::relay
