// The one error value of the whole system, its kinds and its three printed forms.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

namespace orv {

// Stored in one byte; the numeric values are part of the wire contract.
enum class EngineErrorKind : std::uint8_t {
  UsageLimit = 0,
  AuthRequired = 1,
  Unavailable = 2,
  ToolDenied = 3,
  Sandbox = 4,
  Protocol = 5,
  InvalidRequest = 6,
};

// "UsageLimit", "AuthRequired", ... (the text and debug forms use these).
std::string_view kind_name(EngineErrorKind kind) noexcept;
// "usage_limit", "auth_required", ... (the page form and relay answers use these).
std::string_view kind_wire_name(EngineErrorKind kind) noexcept;

struct EngineError {
  EngineErrorKind kind = EngineErrorKind::Unavailable;
  std::string message;  // always valid UTF-8

  // Page form: {"kind":"<wire name>","message":"<message>"} as compact JSON.
  std::string page_json() const;
  // Text form: "<Name>: <message>".
  std::string text() const;
  // Debug form: EngineError { kind: <Name>, message: "<escaped message>" }
  std::string debug() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;
};

// Writes the debug form, so that test failures and assertions show errors.
std::ostream& operator<<(std::ostream& out, const EngineError& error);

// The providers library's constructor: the message is made valid UTF-8
// (U+FFFD for each bad sequence) and cut to 400 bytes at a character boundary.
EngineError new_engine_error(EngineErrorKind kind, std::string_view message);
// The application's constructor: the message is made valid UTF-8 and kept whole.
EngineError command_error(EngineErrorKind kind, std::string_view message);

// Shortens `text` in place to at most `limit` bytes without splitting a UTF-8
// character (continuation bytes are stepped back over).
void truncate_at_char_boundary(std::string& text, std::size_t limit) noexcept;

template <class T>
using Result = std::expected<T, EngineError>;

// Shorthand for returning a library error: `return fail(Kind::Sandbox, "...");`
inline std::unexpected<EngineError> fail(EngineErrorKind kind, std::string_view message) {
  return std::unexpected(new_engine_error(kind, message));
}

}  // namespace orv
