// The pieces of an OpenAI-compatible chat completion that need no network:
// the request body, the splitting of the server-sent event stream into data
// payloads, and what each payload means for the turn.
#pragma once

#include <cstddef>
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
  // than the bound (the payloads of this chunk are then dropped).
  Result<std::vector<std::string>> feed(std::string_view chunk);

  std::size_t buffered() const noexcept { return buffer_.size(); }

 private:
  std::size_t max_line_;
  std::string buffer_;
};

// The payload of one line, or nothing when the line is not a "data:" line.
std::optional<std::string> sse_data_payload(std::string_view line);

struct StreamDelta {
  std::string text;
};
struct StreamDone {};
struct StreamIgnored {};
// What one payload means: text for the sink, the end of the stream, an error
// that ends the turn, or nothing.
using StreamStep = std::variant<StreamIgnored, StreamDelta, StreamDone, EngineError>;
StreamStep read_stream_payload(std::string_view payload);

}  // namespace orv
