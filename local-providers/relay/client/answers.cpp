/*
 * Turns answers to relayed requests into JSON, seals them and puts them on the outgoing queue. A
 * turn's events enter through RelayTurnSink, become an AnswerBody and reach send_answer, which
 * writes the JSON, encrypts it under the next sequence number and queues a frame. An AnswerSink
 * holds the state of one request under its own lock: the finished flag, the sealer's counter and
 * the bytes of text so far. A final answer goes through finish_request, which also takes the
 * request out of the PendingRequests table.
 */
#include "local-providers/relay/client/answers.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "local-providers/core/base64.hpp"
#include "local-providers/core/json.hpp"
#include "local-providers/core/utf8.hpp"

namespace orv::relay {
namespace {

// Valid UTF-8 is written as it is; anything else with U+FFFD per bad sequence.
void append_text(std::string& out, std::string_view text) {
  if (utf8::is_valid(text)) {
    json::append_escaped(out, text);
  } else {
    json::append_escaped(out, utf8::lossy(text));
  }
}

// Keys are written without escaping, so only plain literal names may be passed.
void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

// ---- Frames ----

std::string desktop_frame_json(const DesktopFrame& frame) {
  std::string out;
  // A frame that is not an answer must hold the supplier list, as std::get below throws for
  // anything else.
  if (const auto* answer = std::get_if<DesktopFrame::Answer>(&frame.frame)) {
    out.reserve(answer->id.size() + answer->ct.size() + 48);
    out += R"({"type":"answer","id":)";
    append_text(out, answer->id);
    out += R"(,"seq":)";
    out += std::to_string(answer->seq);
    out += R"(,"ct":")";
    out += answer->ct;  // base64url needs no escaping
    out += "\"}";
    return out;
  }
  const auto& suppliers = std::get<DesktopFrame::Suppliers>(frame.frame);
  out += R"({"type":"suppliers","providers":[)";
  bool first = true;
  for (const auto& entry : suppliers.providers) {
    if (!first) out += ',';
    first = false;
    out += '{';
    append_key(out, "id");
    append_text(out, entry.id);
    out += ',';
    append_key(out, "title");
    append_text(out, entry.title);
    out += ',';
    append_key(out, "kind");
    append_text(out, entry.kind);
    out += ',';
    append_key(out, "state");
    append_text(out, entry.state);
    out += '}';
  }
  out += "]}";
  return out;
}

// ---- Bodies ----

std::string shortest_double(double value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return "null";
  std::string text(buffer, end);
  const auto e = text.find('e');
  if (e == std::string::npos) {
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // "1e+20" is written "1e20", as JSON libraries commonly print it.
  if (e + 1 < text.size() && text[e + 1] == '+') text.erase(e + 1, 1);
  return text;
}

void append_browser_result(std::string& out, const BrowserResult& result) {
  out += '{';
  append_key(out, "url");
  append_text(out, result.url);
  out += ',';
  append_key(out, "title");
  append_text(out, result.title);
  // Optional fields that are absent leave no key at all, which differs from being present: a
  // truncated of false is still written as false.
  if (result.text) {
    out += ',';
    append_key(out, "text");
    append_text(out, *result.text);
  }
  if (result.truncated) {
    out += ',';
    append_key(out, "truncated");
    out += *result.truncated ? "true" : "false";
  }
  if (result.image_jpeg) {
    out += ',';
    append_key(out, "image_jpeg");
    append_text(out, *result.image_jpeg);
  }
  if (result.scroll_y) {
    out += ',';
    append_key(out, "scroll_y");
    // JSON has no notation for infinity or NaN, so such a position becomes null while the key
    // stays.
    out += std::isfinite(*result.scroll_y) ? shortest_double(*result.scroll_y) : "null";
  }
  if (result.found) {
    out += ',';
    append_key(out, "found");
    out += *result.found ? "true" : "false";
  }
  out += '}';
}

std::string answer_body_json(const AnswerBody& body) {
  std::string out;
  out.reserve(128);
  // std::visit needs a matching overload for each kind of body, so a new kind without one here
  // does not compile.
  struct Writer {
    std::string& out;
    void operator()(const AnswerBody::Delta& d) const {
      out += R"({"delta":{"text":)";
      append_text(out, d.text);
      out += "}}";
    }
    void operator()(const AnswerBody::Done& d) const {
      out += R"({"done":{"stop":)";
      append_text(out, d.stop);
      out += "}}";
    }
    void operator()(const AnswerBody::Browser& b) const {
      out += R"({"browser":{"result":)";
      append_browser_result(out, b.result);
      out += "}}";
    }
    void operator()(const AnswerBody::Workspace& w) const {
      out += R"({"workspace":{"result":)";
      // The result is already a JSON value and goes in as such; append_text would turn it into a
      // quoted string.
      out += json::write_compact(w.result);
      out += "}}";
    }
    void operator()(const AnswerBody::Error& e) const {
      out += R"({"error":{"code":)";
      append_text(out, e.code);
      out += R"(,"message":)";
      append_text(out, e.message);
      out += "}}";
    }
  };
  std::visit(Writer{out}, body.body);
  return out;
}

AnswerBody answer_error(std::string_view code, std::string_view message) {
  return AnswerBody{AnswerBody::Error{std::string(code), std::string(message)}};
}

AnswerBody engine_error_to_answer(const EngineError& error) {
  return answer_error(kind_wire_name(error.kind), error.message);
}

// Maps a turn event to its answer: text, normal end or failure. An event that is none of these
// three is answered as cancelled.
AnswerBody engine_error_to_answer(const TurnEvent& event) {
  if (const auto* delta = event.as_delta()) return AnswerBody{AnswerBody::Delta{delta->text}};
  if (const auto* done = event.as_done()) return AnswerBody{AnswerBody::Done{done->stop_reason}};
  if (const auto* failed = event.as_failed()) return engine_error_to_answer(failed->error);
  return answer_error(kCancelledCode, kCancelledMessage);
}

// ---- Sealing ----

Result<SecretBytes> derive_answer_key(const hpke::Context& request_context) {
  auto key = request_context.export_secret(hpke::as_bytes(kAnswerExporterContext), 32);
  if (!key) return fail(EngineErrorKind::Protocol, "the answer key could not be derived");
  return key;
}

Result<AnswerSealer> make_answer_sealer(std::string_view id, std::span<const std::uint8_t> key,
                                        std::uint64_t first_seq) {
  // Checked before the sealer exists, so sealing can rely on a key of the right length.
  if (key.size() != hpke::kKeySize) return fail(EngineErrorKind::Protocol, "the answer key is malformed");
  return AnswerSealer(SecretBytes(key), std::string(id), first_seq);
}

std::array<std::uint8_t, hpke::kNonceSize> AnswerSealer::nonce_for(std::uint64_t seq) noexcept {
  std::array<std::uint8_t, hpke::kNonceSize> nonce{};
  // The number goes big-endian into bytes 4 to 11 and the first four stay zero. Sequence 258 is
  // 0x0102, so byte 10 becomes 1 and byte 11 becomes 2.
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  return nonce;
}

// Builds the authenticated data as the request id followed by eight big-endian bytes of the
// number, so a ciphertext moved to another request or position fails to open. The id "ab" with
// number 1 gives ten bytes: the two letters, seven zeros and a 1.
std::vector<std::uint8_t> AnswerSealer::aad_for(std::string_view id, std::uint64_t seq) {
  std::vector<std::uint8_t> aad(id.size() + 8);
  std::memcpy(aad.data(), id.data(), id.size());
  for (std::size_t i = 0; i < 8; ++i) aad[id.size() + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  return aad;
}

// Encrypts the buffer under the current number and returns that number without moving on. The
// caller must advance before sealing different text, since using a nonce twice under one key
// breaks the encryption.
Result<std::uint64_t> AnswerSealer::seal_in_place(std::string& buffer) const {
  const auto nonce = nonce_for(seq_);
  const auto aad = aad_for(id_, seq_);
  auto sealed = hpke::aead_seal_in_place(key_.span(), nonce, aad, buffer);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return seq_;
}

// ---- Pending requests ----

std::optional<PendingRequest> PendingRequests::remove(std::string_view id) {
  std::lock_guard guard(mutex_);
  auto it = map_.find(std::string(id));
  if (it == map_.end()) return std::nullopt;
  PendingRequest entry = std::move(it->second);
  map_.erase(it);
  return entry;
}

PendingRequests::Map PendingRequests::take_all() {
  std::lock_guard guard(mutex_);
  Map all;
  // The swap empties the table in one step under the lock, and the entries are destroyed later by
  // the caller, outside it.
  all.swap(map_);
  return all;
}

std::size_t PendingRequests::size() {
  std::lock_guard guard(mutex_);
  return map_.size();
}

// ---- Answers ----

void send_answer(AnswerSink& sink, const AnswerBody& body) {
  // Held until the frame is queued, so frames of one request enter the queue in the order of their
  // numbers even when several threads answer.
  std::lock_guard guard(sink.mutex_);
  // An answer after the final one is dropped silently, so competing endings of a request produce
  // one final frame at most.
  if (sink.finished_) return;
  if (body.is_final()) sink.finished_ = true;
  std::string buffer = answer_body_json(body);
  auto seq = sink.sealer_.seal_in_place(buffer);
  if (!seq) {
    // "the answer could not be sealed": nothing more is sent for this request.
    sink.finished_ = true;
    return;
  }
  if (*seq == std::numeric_limits<std::uint64_t>::max()) {
    // "too many answers": the last number is never used.
    sink.finished_ = true;
    return;
  }
  // Moves on before the frame is handed over, so the number just used is not sealed with again.
  sink.sealer_.advance();
  std::string ct = base64url_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()));
  // A closed queue (the session ended) discards the frame.
  sink.outgoing_.send(DesktopFrame{DesktopFrame::Answer{sink.id_, *seq, std::move(ct)}});
}

std::optional<PendingRequest> finish_request(AnswerSink& sink, const AnswerBody& body) {
  send_answer(sink, body);
  // The sink's lock is released here; the table's lock comes after it.
  if (auto pending = sink.pending_.lock()) return pending->remove(sink.id_);
  return std::nullopt;
}

bool answer_finished(AnswerSink& sink) {
  std::lock_guard guard(sink.mutex_);
  return sink.finished_;
}

// Adds to the running total and returns it, stopping at the largest value instead of wrapping.
// With 5 left and 10 to add, the total becomes the maximum, so an overflow can't bring it back
// below the limit.
std::uint64_t add_delta_bytes(AnswerSink& sink, std::size_t bytes) {
  std::lock_guard guard(sink.mutex_);
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - sink.delta_total_;
  sink.delta_total_ = bytes > room ? std::numeric_limits<std::uint64_t>::max() : sink.delta_total_ + bytes;
  return sink.delta_total_;
}

// ---- Relayed turns ----

void RelayTurnSink::relay_turn_event(const TurnEvent& event) {
  if (const auto* delta = event.as_delta()) {
    const std::uint64_t total = add_delta_bytes(*sink_, delta->text.size());
    // The total already includes this piece, and exactly the limit still passes. With a limit of
    // 100 and 90 sent, a piece of 20 makes 110: the piece is not sent and the request ends with an
    // error.
    if (total > max_output_bytes_) {
      auto removed = finish_request(*sink_, answer_error("invalid_request", kOutputLimitMessage));
      // Only the call that took the entry out cancels the turn. Further text arriving before the
      // cancellation takes effect exceeds the limit again, but finds the sink finished and the
      // entry gone.
      if (removed) {
        if (const auto* turn = std::get_if<PendingTurn>(&*removed)) {
          if (engine_) cancel_pending(*engine_, turn->turn_id);
        }
      }
      return;
    }
    send_answer(*sink_, engine_error_to_answer(event));
    return;
  }
  // The turn is ending by itself: the removed entry is released, nothing cancelled.
  finish_request(*sink_, engine_error_to_answer(event));
}

TurnEventSink RelayTurnSink::make(std::shared_ptr<AnswerSink> sink, std::shared_ptr<TurnCanceller> engine,
                                  std::uint64_t max_output_bytes) {
  auto relay = std::make_shared<RelayTurnSink>(std::move(sink), std::move(engine), max_output_bytes);
  // The callback shares ownership of the relay object, which therefore lives as long as a copy of
  // the callback does.
  return TurnEventSink([relay](TurnEvent event) { relay->relay_turn_event(event); });
}

}  // namespace orv::relay
