/*
 * Encodes a streaming chat request and decodes the event stream that answers it. SseSplitter::feed
 * cuts incoming chunks into lines and gives the data payloads as views, which StreamReader::read
 * turns one by one into a delta, an end, an error or nothing. The reader scans each payload
 * without building a tree and hands it to read_stream_payload_tree only when the top level has an
 * "error" key. The two readers must agree on what a payload means, so a change to one belongs in
 * the other. Payload views must be used before the next feed and while the chunk is still alive.
 */
#include "local-providers/openai_compat/stream.hpp"

#include <cstring>

#include <boost/json/basic_parser_impl.hpp>

#include "local-providers/core/json.hpp"
#include "local-providers/core/utf8.hpp"
#include "local-providers/http/classify.hpp"
#include "local-providers/jsonrpc/channel.hpp"

namespace orv {

// Keys are written in byte order at both levels: content before role, and messages before model
// before stream. Text that is not valid UTF-8 fails the whole request, and no messages at all
// gives an empty array.
Result<std::string> chat_request_body(std::string_view model, const std::vector<ChatMessage>& messages) {
  if (!utf8::is_valid(model)) return fail(EngineErrorKind::InvalidRequest, "the messages could not be encoded");
  json::Writer w;
  w.begin_object().key("messages").begin_array();
  for (const auto& message : messages) {
    if (!utf8::is_valid(message.content)) {
      return fail(EngineErrorKind::InvalidRequest, "the messages could not be encoded");
    }
    w.begin_object().key("content").value(message.content).key("role").value(chat_role_wire_name(message.role));
    w.end_object();
  }
  w.end_array().key("model").value(model).key("stream").value(true).end_object();
  return w.take();
}

// The result is a view into `line`, so "data: [DONE]" with its line ending gives "[DONE]". A bare
// "data:" gives an empty payload, while a line with another field name gives nullopt.
std::optional<std::string_view> sse_data_payload(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.size() < 5 || !line.starts_with("data:")) return std::nullopt;
  std::string_view rest = line.substr(5);
  // The range from tab to carriage return also covers line feed, vertical tab and form feed.
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t lead = 0;
  while (lead < rest.size() && ascii_space(rest[lead])) ++lead;
  if (lead < rest.size() && static_cast<unsigned char>(rest[lead]) >= 0x80) {
    // White space beyond ASCII (a no-break space and the like) goes too.
    std::string_view trimmed = utf8::trim_white_space(rest.substr(lead));
    // An empty trim result need not point into `rest`, so the pointer subtraction below is kept
    // for results that have text.
    if (trimmed.empty()) return rest.substr(rest.size());
    // Only the start of the trimmed view is used; white space at the end of the payload stays.
    return rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data()));
  }
  return rest.substr(lead);
}

namespace {

// Whether every byte is below 0x80, eight at a time.
bool all_ascii(std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t bits = 0;
  // The bytes are gathered with OR and tested once at the end, since a single high bit anywhere
  // survives. Eleven bytes take one word and three single steps; memcpy allows any alignment.
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    bits |= word;
  }
  for (; n > 0; ++p, --n) bits |= static_cast<unsigned char>(*p);
  return (bits & 0x8080808080808080ULL) == 0;
}

}  // namespace

void SseSplitter::add_line(std::string_view line) {
  if (line.size() < 5) return;  // blank lines and short fields carry no payload
  if (!all_ascii(line) && !utf8::is_valid(line)) {
    // The repaired text is stored because the payload is a view into it that outlives this call.
    // Adding to decoded_ must not move earlier strings, as payloads_ may already point into them.
    decoded_.push_back(utf8::lossy(line));
    line = decoded_.back();
  }
  if (auto payload = sse_data_payload(line)) payloads_.push_back(*payload);
}

// Gives the payloads of the lines completed by this chunk and keeps the unfinished rest in
// pending_. Feeding "data: a\nda" gives "a" and holds "da"; feeding "ta: b\n" next completes
// "data: b\n" and gives "b".
Result<std::span<const std::string_view>> SseSplitter::feed(std::string_view chunk) {
  payloads_.clear();
  decoded_.clear();
  std::size_t pos = 0;
  if (!pending_.empty()) {
    const void* lf = std::memchr(chunk.data(), '\n', chunk.size());
    // The chunk does not finish the held line, so there is nothing to give yet. A held line of
    // exactly max_line_ bytes is still accepted.
    if (lf == nullptr) {
      pending_.append(chunk);
      if (pending_.size() > max_line_) return fail(EngineErrorKind::Protocol, "the provider sent an oversized event");
      return std::span<const std::string_view>();
    }
    pos = static_cast<std::size_t>(static_cast<const char*>(lf) - chunk.data()) + 1;
    // The completed line moves to joined_ because pending_ is overwritten at the end of this call,
    // while payload views into the line must last until the next feed.
    joined_.swap(pending_);
    pending_.clear();
    joined_.append(chunk.substr(0, pos));
    add_line(joined_);
  }
  while (pos < chunk.size()) {
    const void* lf = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
    if (lf == nullptr) break;
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - chunk.data()) + 1;
    // Lines that lie wholly inside the chunk are not copied, so their payloads point into the
    // caller's memory unless they had to be repaired.
    add_line(chunk.substr(pos, end - pos));
    pos = end;
  }
  pending_.assign(chunk.substr(pos));
  if (pending_.size() > max_line_) {
    // The error replaces the whole result: payloads already found in this chunk are dropped too.
    payloads_.clear();
    return fail(EngineErrorKind::Protocol, "the provider sent an oversized event");
  }
  return std::span<const std::string_view>(payloads_);
}

namespace {

// The last member with this key.
const json::Value* member(const json::Value* object, std::string_view key) {
  // Null and non-object inputs give null, which lets callers chain lookups without checking each
  // step.
  if (object == nullptr) return nullptr;
  const json::Object* members = object->as_object();
  if (members == nullptr) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : *members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// The JSON pointer step "0": an array's first element or an object's member "0".
const json::Value* first_choice(const json::Value* value) {
  if (value == nullptr) return nullptr;
  if (const json::Array* items = value->as_array()) return items->empty() ? nullptr : &items->front();
  return member(value, "0");
}

}  // namespace

// The order of checks decides the outcome: an error beats a tool request, and a tool request beats
// content in the same delta. Payloads that are not strict JSON are ignored and do not end the
// stream.
StreamStep read_stream_payload_tree(std::string_view payload) {
  if (payload == "[DONE]") return StreamDone{};
  auto value = json::parse_strict(payload);
  if (!value) return StreamIgnored{};
  if (const json::Value* error = member(&*value, "error")) {
    std::string message = "the provider failed";
    if (const json::Value* text = member(error, "message")) {
      if (const std::string* s = text->as_string()) message = *s;
    }
    std::optional<std::uint16_t> status;
    if (const json::Value* code = member(error, "code")) {
      // A code that does not read as an unsigned number up to 65535 leaves the status unset, and
      // the text alone is classified.
      if (auto number = json::read_unsigned(*code, 65535)) status = static_cast<std::uint16_t>(*number);
    }
    std::string verdict_text = message;
    verdict_text.push_back(' ');
    // The whole error object joins the text to be classified, so words in its other members count
    // as well. The reported message stays the short one.
    verdict_text.append(write_strict_compact(*error));
    return new_engine_error(classify_failure(verdict_text, status), message);
  }
  const json::Value* delta = member(first_choice(member(&*value, "choices")), "delta");
  // A null tool_calls is the same as none; other values count as a request, even an empty array.
  if (const json::Value* tools = member(delta, "tool_calls"); tools != nullptr && !tools->is_null()) {
    return new_engine_error(EngineErrorKind::ToolDenied, "the model asked for a tool; Chat Mode runs none");
  }
  if (const json::Value* content = member(delta, "content")) {
    if (const std::string* text = content->as_string(); text != nullptr && !text->empty()) return StreamDelta{*text};
  }
  return StreamIgnored{};
}

namespace {

// Reads a payload in one pass without building a tree: notes whether the top
// level has an "error" key, and follows "/choices/0/delta" to its "content"
// and "tool_calls" (a doubled key counts by its last occurrence, as in the
// tree). The nesting bound and the refusals are those of the strict reader.
class DeltaScan {
 public:
  // The parser requires these size constants from its handler; the largest size_t value in effect
  // sets no limit. max_depth is this class's own and is checked in open().
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_depth = 127;

  // The place of a value on the path to the delta. Other marks what lies off the path, and
  // everything beneath it is Other as well.
  enum class Role : std::uint8_t { Other, Top, Choices, Choice, Delta, Content, ToolCalls };

  // Once set, this stays set for the rest of the payload; unlike the delta's flags, clear_delta
  // leaves it alone.
  bool has_error = false;
  bool tool_calls = false;
  bool has_content = false;
  std::string content;

  // Ready for the next payload; keeps the buffers.
  void clear() {
    has_error = false;
    tool_calls = false;
    has_content = false;
    content.clear();
    frames_.clear();
    key_.clear();
    text_.clear();
  }

  bool on_document_begin(boost::system::error_code&) {
    // The root value has no key or array position, so its role is set here for value_role to pick
    // up.
    next_ = Role::Top;
    return true;
  }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_array_begin(boost::system::error_code& ec) { return open(false, ec); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // The parser may deliver a key in pieces; on_key brings the last one.
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // With nothing gathered, the key came in one piece and is compared without a copy.
    if (key_.empty()) {
      next_ = role_for_key(frames_.back().role, std::string_view(s.data(), s.size()));
    } else {
      key_.append(s.data(), s.size());
      next_ = role_for_key(frames_.back().role, key_);
      key_.clear();
    }
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // Strings other than the delta's content are not gathered, so long values elsewhere cost no
    // memory here.
    if (content_next()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // This must be read before value_role, which resets next_.
    const bool wanted = content_next();
    Role role = value_role();
    if (role == Role::Content && wanted) {
      has_content = true;
      if (text_.empty()) {
        content.assign(s.data(), s.size());
      } else {
        text_.append(s.data(), s.size());
        // Swapping avoids a copy and leaves both strings with buffers to reuse.
        content.swap(text_);
      }
    } else if (role == Role::ToolCalls) {
      tool_calls = true;
    }
    text_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return scalar(false); }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) { return scalar(false); }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return scalar(false); }
  bool on_bool(bool, boost::system::error_code&) { return scalar(false); }
  bool on_null(boost::system::error_code&) { return scalar(true); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  struct Frame {
    Role role;
    bool object;
    std::size_t index = 0;  // arrays: the position of the next element
  };

  // The role of a value about to start, from its key or its array position.
  Role value_role() {
    // Taking the role also resets it, so a key's role applies to exactly one value. Each value
    // must call this once, or array positions would drift.
    if (frames_.empty()) return std::exchange(next_, Role::Other);
    Frame& frame = frames_.back();
    if (frame.object) return std::exchange(next_, Role::Other);
    const bool first = frame.index++ == 0;
    if (frame.role == Role::Choices && first) {
      // The first element starts a fresh choice, so nothing noted earlier can leak into it.
      clear_delta();
      return Role::Choice;
    }
    return Role::Other;
  }

  // Whether the string about to end is the delta's content.
  bool content_next() const noexcept { return !frames_.empty() && frames_.back().object && next_ == Role::Content; }

  // Gives the role of the value after `key`. A repeated key on the path first clears what its
  // earlier value left: in {"choices":[{"delta":{"content":"a"},"delta":{}}]} the second "delta"
  // drops "a", and the payload is ignored.
  Role role_for_key(Role parent, std::string_view key) {
    switch (parent) {
      case Role::Top:
        if (key == "error") has_error = true;
        if (key == "choices") {
          clear_delta();
          return Role::Choices;
        }
        return Role::Other;
      case Role::Choices:  // an object: "/choices/0" names its member "0"
        if (key == "0") {
          clear_delta();
          return Role::Choice;
        }
        return Role::Other;
      case Role::Choice:
        if (key == "delta") {
          clear_delta();
          return Role::Delta;
        }
        return Role::Other;
      case Role::Delta:
        if (key == "content") {
          // Cleared at the key, so a later content that is a number or null also cancels an
          // earlier string.
          has_content = false;
          return Role::Content;
        }
        if (key == "tool_calls") {
          tool_calls = false;
          return Role::ToolCalls;
        }
        return Role::Other;
      default:
        return Role::Other;
    }
  }

  // The text itself may stay, because it counts only while has_content is true.
  void clear_delta() {
    has_content = false;
    tool_calls = false;
  }

  // Numbers, booleans and null still take their role, which keeps array positions right; among
  // them only a non-null tool_calls matters.
  bool scalar(bool is_null) {
    Role role = value_role();
    if (role == Role::ToolCalls) tool_calls = !is_null;
    return true;
  }

  bool open(bool object, boost::system::error_code& ec) {
    Role role = value_role();
    // With 127 containers open, the next one is refused; the parse then fails and the payload is
    // ignored.
    if (frames_.size() >= max_depth) {
      ec = boost::json::error::too_deep;
      return false;
    }
    if (role == Role::ToolCalls) tool_calls = true;
    // Only these containers lead on to the delta: an array or object of
    // choices, an object choice, an object delta.
    if ((role == Role::Choice || role == Role::Delta || role == Role::Top) && !object) role = Role::Other;
    // A container with a role off the path is pushed too, because close() pops one frame for each
    // end.
    frames_.push_back({role, object});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
  Role next_ = Role::Other;
  std::string key_;
  std::string text_;
};

}  // namespace

struct StreamReader::Impl {
  static boost::json::parse_options options() {
    boost::json::parse_options o;
    o.max_depth = 1024;  // the scan applies the strict reader's own bound
    return o;
  }
  boost::json::basic_parser<DeltaScan> parser{options()};
};

StreamReader::StreamReader() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
StreamReader::~StreamReader() = default;

// One reader serves a whole stream and reuses its parser, but nothing carries over from one
// payload to the next.
StreamStep StreamReader::read(std::string_view payload) {
  if (payload == "[DONE]") return StreamDone{};
  auto& parser = impl_->parser;
  // The parser and the handler hold separate state, and both must be reset, also after a payload
  // that failed halfway.
  parser.reset();
  parser.handler().clear();
  boost::system::error_code ec;
  // The false says no more input follows, so a truncated payload is an error and not a pause.
  std::size_t used = parser.write_some(false, payload.data(), payload.size(), ec);
  // Parsing stops after the first complete value, so a shorter count means other text follows it,
  // as in "{} x".
  if (ec || used != payload.size()) return StreamIgnored{};
  DeltaScan& scan = parser.handler();
  // An error object is rare and read whole.
  if (scan.has_error) return read_stream_payload_tree(payload);
  // Tested before content, in the same order as the tree reader.
  if (scan.tool_calls) {
    return new_engine_error(EngineErrorKind::ToolDenied, "the model asked for a tool; Chat Mode runs none");
  }
  if (scan.has_content && !scan.content.empty()) return StreamDelta{std::move(scan.content)};
  return StreamIgnored{};
}

// Sets up a parser for a single payload; a loop over many does better with one StreamReader.
StreamStep read_stream_payload(std::string_view payload) {
  StreamReader reader;
  return reader.read(payload);
}

}  // namespace orv
