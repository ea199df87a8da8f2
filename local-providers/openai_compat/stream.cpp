#include "local-providers/openai_compat/stream.hpp"

#include <cstring>

#include "local-providers/core/json.hpp"
#include "local-providers/core/utf8.hpp"
#include "local-providers/http/classify.hpp"
#include "local-providers/jsonrpc/channel.hpp"

namespace orv {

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

std::optional<std::string> sse_data_payload(std::string_view raw) {
  std::string line = utf8::lossy(raw);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.size() < 5 || !line.starts_with("data:")) return std::nullopt;
  std::string_view rest = std::string_view(line).substr(5);
  std::string_view trimmed = utf8::trim_white_space(rest);
  if (trimmed.empty()) return std::string();
  return std::string(rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data())));
}

Result<std::vector<std::string>> SseSplitter::feed(std::string_view chunk) {
  std::vector<std::string> payloads;
  const std::size_t scan_from = buffer_.size();
  buffer_.append(chunk);
  std::size_t start = 0;
  std::size_t search = scan_from;
  for (;;) {
    const char* base = buffer_.data();
    const void* lf = std::memchr(base + search, '\n', buffer_.size() - search);
    if (lf == nullptr) break;
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - base) + 1;
    if (auto payload = sse_data_payload(std::string_view(base + start, end - start))) {
      payloads.push_back(std::move(*payload));
    }
    start = end;
    search = end;
  }
  buffer_.erase(0, start);
  if (buffer_.size() > max_line_) {
    return fail(EngineErrorKind::Protocol, "the provider sent an oversized event");
  }
  return payloads;
}

namespace {

// The last member with this key.
const json::Value* member(const json::Value* object, std::string_view key) {
  if (object == nullptr) return nullptr;
  const json::Object* members = object->as_object();
  if (members == nullptr) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : *members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

const json::Value* first_element(const json::Value* array) {
  if (array == nullptr) return nullptr;
  const json::Array* items = array->as_array();
  if (items == nullptr || items->empty()) return nullptr;
  return &items->front();
}

}  // namespace

StreamStep read_stream_payload(std::string_view payload) {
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
      if (auto number = json::read_unsigned(*code, 65535)) status = static_cast<std::uint16_t>(*number);
    }
    std::string verdict_text = message;
    verdict_text.push_back(' ');
    verdict_text.append(write_strict_compact(*error));
    return new_engine_error(classify_failure(verdict_text, status), message);
  }
  const json::Value* delta = member(first_element(member(&*value, "choices")), "delta");
  if (const json::Value* tools = member(delta, "tool_calls"); tools != nullptr && !tools->is_null()) {
    return new_engine_error(EngineErrorKind::ToolDenied, "the model asked for a tool; Chat Mode runs none");
  }
  if (const json::Value* content = member(delta, "content")) {
    if (const std::string* text = content->as_string(); text != nullptr && !text->empty()) return StreamDelta{*text};
  }
  return StreamIgnored{};
}

}  // namespace orv
