#include "local-providers/core/error.hpp"

#include <array>
#include <ostream>

#include "local-providers/core/json.hpp"
#include "local-providers/core/utf8.hpp"

namespace orv {
namespace {

struct KindNames {
  std::string_view name;
  std::string_view wire;
};

constexpr std::array<KindNames, 7> kKindNames{{
    {"UsageLimit", "usage_limit"},
    {"AuthRequired", "auth_required"},
    {"Unavailable", "unavailable"},
    {"ToolDenied", "tool_denied"},
    {"Sandbox", "sandbox"},
    {"Protocol", "protocol"},
    {"InvalidRequest", "invalid_request"},
}};

const KindNames& names_of(EngineErrorKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  // A kind outside the table is never built; should one arrive through a
  // cast, it is reported as the generic failure rather than read out of bounds.
  return index < kKindNames.size() ? kKindNames[index] : kKindNames[static_cast<std::size_t>(EngineErrorKind::Unavailable)];
}

std::string valid_text(std::string_view message) {
  if (utf8::is_valid(message)) return std::string(message);
  return utf8::lossy(message);
}

// Appends the debug form of a control character: backslash, "u" and the hex code in braces.
void append_escaped_code(std::string& out, char32_t value) {
  constexpr char kDigits[] = "0123456789abcdef";
  out.append("\\u{");
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const auto digit = (value >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out.push_back(kDigits[digit]);
      started = true;
    }
  }
  out.push_back('}');
}

}  // namespace

std::string_view kind_name(EngineErrorKind kind) noexcept { return names_of(kind).name; }

std::string_view kind_wire_name(EngineErrorKind kind) noexcept { return names_of(kind).wire; }

std::string EngineError::page_json() const {
  std::string out;
  out.reserve(message.size() + 40);
  out.append(R"({"kind":")");
  out.append(kind_wire_name(kind));
  out.append(R"(","message":)");
  json::append_escaped(out, message);
  out.push_back('}');
  return out;
}

std::string EngineError::text() const {
  std::string out(kind_name(kind));
  out.append(": ");
  out.append(message);
  return out;
}

std::string EngineError::debug() const {
  std::string out("EngineError { kind: ");
  out.append(kind_name(kind));
  out.append(", message: \"");
  // Escaped like a debug-printed string: quote, backslash and the usual
  // controls by letter, other control characters as \u{hex}.
  std::size_t i = 0;
  while (i < message.size()) {
    const auto c = static_cast<unsigned char>(message[i]);
    switch (c) {
      case '"': out.append("\\\""); ++i; continue;
      case '\\': out.append("\\\\"); ++i; continue;
      case '\n': out.append("\\n"); ++i; continue;
      case '\r': out.append("\\r"); ++i; continue;
      case '\t': out.append("\\t"); ++i; continue;
      case '\0': out.append("\\0"); ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_escaped_code(out, c);
      ++i;
      continue;
    }
    // C1 controls (U+0080 to U+009F) are written as C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < message.size()) {
      const auto next = static_cast<unsigned char>(message[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        append_escaped_code(out, next);
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out.append("\" }");
  return out;
}

std::ostream& operator<<(std::ostream& out, const EngineError& error) { return out << error.debug(); }

EngineError new_engine_error(EngineErrorKind kind, std::string_view message) {
  EngineError error{kind, valid_text(message)};
  truncate_at_char_boundary(error.message, 400);
  return error;
}

EngineError command_error(EngineErrorKind kind, std::string_view message) {
  return EngineError{kind, valid_text(message)};
}

void truncate_at_char_boundary(std::string& text, std::size_t limit) noexcept {
  if (text.size() <= limit) return;
  std::size_t index = limit;
  while (index > 0 && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) --index;
  text.resize(index);
}

}  // namespace orv
