// The records the service sends over the relay: the frames themselves and,
// inside a request frame, the opened body (a chat turn, a browser tool call or
// a workspace tool call). The readers check form only (keys, JSON types,
// integer widths, presence and defaults); the code that uses a record checks
// its value limits. A reader's failure text stays inside the process.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local-providers/core/json.hpp"
#include "local-providers/engine/turn_message.hpp"

namespace orv::relay {

using ReadError = json::ReadError;
template <class T>
using ReadResult = std::expected<T, ReadError>;

// ---- Frames from the service ----

struct ServerFrame {
  struct Request {
    std::string id;
    std::string enc;  // base64url, checked when the request is opened
    std::string ct;
    friend bool operator==(const Request&, const Request&) = default;
  };
  struct Cancel {
    std::string id;
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  std::variant<Request, Cancel> frame;

  const Request* request() const noexcept { return std::get_if<Request>(&frame); }
  const Cancel* cancel() const noexcept { return std::get_if<Cancel>(&frame); }
};

// One WebSocket text message: an object tagged by "type" ("request" with
// "id", "enc", "ct"; "cancel" with "id") or an array with the tag first.
ReadResult<ServerFrame> read_server_frame(std::string_view text);

// ---- Enumerations ----

// ChatRole and ChatMessage are the engine's own (engine/turn_message.hpp):
// a turn's messages go to the engine as they were read.
enum class SearchMode : std::uint8_t { Files, Text };
enum class ScrollDirection : std::uint8_t { Up, Down };

std::string_view chat_role_name(ChatRole role) noexcept;
std::string_view search_mode_name(SearchMode mode) noexcept;
std::string_view scroll_direction_name(ScrollDirection direction) noexcept;

// "files" or "text", matched exactly.
ReadResult<SearchMode> search_mode_from_name(std::string_view name);
// The same from a JSON value: a string, or a one-key object of the name with null.
ReadResult<SearchMode> read_search_mode(const json::Value& value);

// ---- A chat turn ----

struct TurnRequest {
  std::string provider;
  std::string model;
  std::vector<ChatMessage> messages;  // may be empty here
  std::uint64_t max_output_bytes = 0;
  friend bool operator==(const TurnRequest&, const TurnRequest&) = default;
};

// ---- Workspace tool calls ----

struct ListInput {
  std::optional<std::uint32_t> workspace;
  std::string path;  // default: empty
  friend bool operator==(const ListInput&, const ListInput&) = default;
};
struct SearchInput {
  std::optional<std::uint32_t> workspace;
  std::string query;
  SearchMode mode = SearchMode::Files;
  friend bool operator==(const SearchInput&, const SearchInput&) = default;
};
struct PathInput {
  std::optional<std::uint32_t> workspace;
  std::string path;
  friend bool operator==(const PathInput&, const PathInput&) = default;
};
struct WriteInput {
  std::optional<std::uint32_t> workspace;
  std::string path;
  std::string content;
  std::optional<std::string> base_sha256;
  friend bool operator==(const WriteInput&, const WriteInput&) = default;
};
struct EditInput {
  std::optional<std::uint32_t> workspace;
  std::string path;
  std::string base_sha256;
  std::string old_text;
  std::string new_text;
  friend bool operator==(const EditInput&, const EditInput&) = default;
};
struct ExecInput {
  std::optional<std::uint32_t> workspace;
  std::string command;
  std::optional<std::uint64_t> timeout_seconds;
  friend bool operator==(const ExecInput&, const ExecInput&) = default;
};

// Positions in the tool table (the array form's numbers).
enum class AgentTool : std::uint8_t { ListFiles, SearchFiles, ReadFile, WriteFile, EditFile, Exec };
std::string_view agent_tool_name(AgentTool tool) noexcept;  // "local_list_files", ...

struct AgentCall {
  // The alternative's index is the tool's position.
  std::variant<ListInput, SearchInput, PathInput, WriteInput, EditInput, ExecInput> input;
  AgentTool tool() const noexcept { return static_cast<AgentTool>(input.index()); }
  friend bool operator==(const AgentCall&, const AgentCall&) = default;
};

// ---- Browser tool calls ----

struct NavigateInput {
  std::string url;
  friend bool operator==(const NavigateInput&, const NavigateInput&) = default;
};
struct SelectorInput {
  std::string selector;
  friend bool operator==(const SelectorInput&, const SelectorInput&) = default;
};
struct TypeInput {
  std::string selector;
  std::string text;
  bool submit = false;
  friend bool operator==(const TypeInput&, const TypeInput&) = default;
};
struct ScrollInput {
  ScrollDirection direction = ScrollDirection::Down;
  std::uint32_t pixels = 600;
  friend bool operator==(const ScrollInput&, const ScrollInput&) = default;
};
struct EmptyInput {
  friend bool operator==(const EmptyInput&, const EmptyInput&) = default;
};
struct ReadInput {
  std::optional<std::string> selector;
  std::uint32_t max_bytes = 32768;
  friend bool operator==(const ReadInput&, const ReadInput&) = default;
};
struct WaitInput {
  std::optional<std::string> selector;
  std::uint32_t timeout_ms = 2000;
  friend bool operator==(const WaitInput&, const WaitInput&) = default;
};

enum class BrowserTool : std::uint8_t { Navigate, Click, Type, Scroll, Screenshot, ReadDom, Wait };
std::string_view browser_tool_name(BrowserTool tool) noexcept;  // "browser_navigate", ...

struct BrowserCall {
  std::variant<NavigateInput, SelectorInput, TypeInput, ScrollInput, EmptyInput, ReadInput, WaitInput> input;
  BrowserTool tool() const noexcept { return static_cast<BrowserTool>(input.index()); }
  friend bool operator==(const BrowserCall&, const BrowserCall&) = default;
};

// ---- The opened body ----

// Untagged: tried as a TurnRequest, then a BrowserCall, then an AgentCall.
using Plaintext = std::variant<TurnRequest, BrowserCall, AgentCall>;

// The decoded strings of the value tree are wiped before it is released.
ReadResult<Plaintext> read_plaintext(std::string_view body);
inline ReadResult<Plaintext> read_plaintext(std::span<const std::uint8_t> body) {
  return read_plaintext(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

// The record readers on an already parsed value, for callers that hold a tree.
ReadResult<TurnRequest> read_turn_request(const json::Value& value);
ReadResult<BrowserCall> read_browser_call(const json::Value& value);
ReadResult<AgentCall> read_agent_call(const json::Value& value);

}  // namespace orv::relay
