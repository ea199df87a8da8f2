// The pieces of an OpenAI-compatible chat completion that need no network:
// the request body, the splitting of the server-sent event stream into data
// payloads, and what each payload means for the turn.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local-providers/core/error.hpp"
#include "local-providers/engine/turn_message.hpp"

namespace orv {

// {"messages":[{"content":...,"role":...},...],"model":...,"stream":true},
// compact. A content that is not UTF-8 gives `InvalidRequest` "the messages
// could not be encoded".
Result<std::string> chat_request_body(std::string_view model, const std::vector<ChatMessage>& messages);

// Cuts the response body into lines and keeps the "data:" payloads. The bytes
// of an unfinished line are held until its line feed comes; more than
// `max_line` of them end the stream.
class SseSplitter {
 public:
  explicit SseSplitter(std::size_t max_line = 1'048'576) : max_line_(max_line) {}

  // The payloads of the lines this chunk completes, in order, or `Protocol`
  // "the provider sent an oversized event" when the unfinished rest is longer
  // than the bound (the payloads of this chunk are then dropped). The views
  // point into `chunk` or into the splitter and stay valid until the next
  // call, as long as `chunk` does.
  Result<std::span<const std::string_view>> feed(std::string_view chunk);

  // Bytes of the unfinished line held.
  std::size_t buffered() const noexcept { return pending_.size(); }

 private:
  void add_line(std::string_view line);

  std::size_t max_line_;
  std::string pending_;  // the unfinished line
  std::string joined_;   // the line that the held bytes and this chunk make
  std::deque<std::string> decoded_;  // lines that needed U+FFFD in place of bad bytes
  std::vector<std::string_view> payloads_;
};

// The payload of one line (valid UTF-8), or nothing when it is not a "data:"
// line.
std::optional<std::string_view> sse_data_payload(std::string_view line);

struct StreamDelta {
  std::string text;
};
struct StreamDone {};
struct StreamIgnored {};
// What one payload means: text for the sink, the end of the stream, an error
// that ends the turn, or nothing.
using StreamStep = std::variant<StreamIgnored, StreamDelta, StreamDone, EngineError>;
StreamStep read_stream_payload(std::string_view payload);

// The same, keeping its parser between payloads (one per stream).
class StreamReader {
 public:
  StreamReader();
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  StreamStep read(std::string_view payload);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
// The same from the whole value tree (the reference the one-pass reader above
// is checked against; it reads error objects).
StreamStep read_stream_payload_tree(std::string_view payload);

}  // namespace orv
