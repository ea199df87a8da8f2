/*
 * Prepares outside text for a dialog in one of two ways, both resting on the same table of
 * deceptive characters: dialog_safe_text rewrites and shortens it, so something can always be
 * shown, while check_command_preview changes nothing and refuses what would not show faithfully.
 */
#include "platform/dialogs/dialog_text.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "local-providers/core/utf8.hpp"

namespace orv::dialogs {
namespace {

// Both ends are included. The table leaves out U+000A, so the line feed passes.
struct Range {
  char32_t first, last;
};

// Sorted, disjoint.
constexpr Range kDeceptive[] = {
    {0x0000, 0x0009}, {0x000B, 0x001F}, {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x0300, 0x036F},
    {0x061C, 0x061C}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x2069}, {0x20D0, 0x20FF},
    {0x3000, 0x3000}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
};

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_deceptive_char(char32_t c) noexcept {
  for (const Range& r : kDeceptive) {
    // Relies on the table's order: below this range's start, no later range can match.
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
  return false;
}

std::string dialog_safe_text(std::string_view text) {
  const std::u32string chars = utf8::scalars(utf8::lossy(text));
  std::string out;
  out.reserve(text.size());
  const std::size_t shown = std::min(chars.size(), kSafeTextChars);
  for (std::size_t i = 0; i < shown; ++i) {
    const char32_t c = chars[i];
    if (is_deceptive_char(c)) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%04X}", static_cast<unsigned>(c));
      out += escaped;
    } else {
      utf8::append_scalar(out, c);
    }
  }
  // Counts characters of the source, not of the escaped output: 610 characters give 600 and the
  // number 10.
  if (chars.size() > kSafeTextChars) {
    out += "\n(и ещё символов: ";
    out += std::to_string(chars.size() - kSafeTextChars);
    out += ')';
  }
  return out;
}

Result<std::string> check_command_preview(std::string command) {
  auto refuse = [] { return std::unexpected(command_error(EngineErrorKind::InvalidRequest, kCommandNotShowable)); };
  if (!utf8::is_valid(command)) return refuse();
  const std::u32string chars = utf8::scalars(command);
  if (chars.size() > 1500) return refuse();
  std::vector<std::u32string_view> lines;
  const std::u32string_view all(chars);
  // The piece after the last line feed is a line too, even when empty. An empty command or one
  // ending in a line feed thus has a blank line and is refused below.
  for (std::size_t start = 0;;) {
    const std::size_t end = all.find(U'\n', start);
    lines.push_back(all.substr(start, end == std::u32string_view::npos ? std::u32string_view::npos : end - start));
    if (end == std::u32string_view::npos) break;
    start = end + 1;
  }
  if (lines.size() > 12) return refuse();
  for (const std::u32string_view line : lines) {
    std::size_t lead = 0;
    while (lead < line.size() && line[lead] == U' ') ++lead;
    const std::u32string_view body = line.substr(lead);
    bool blank = true;
    for (char32_t c : body) {
      if (!is_white_space(c)) {
        blank = false;
        break;
      }
    }
    if (blank || lead > 8 || line.size() > 240) return refuse();
    // Leading spaces are already cut off, so indentation does not count; a long gap inside a line
    // could push its end out of sight.
    if (body.find(U"    ") != std::u32string_view::npos) return refuse();
  }
  // Tabs and other unusual white space that passed the line tests are refused here.
  for (char32_t c : chars) {
    if (is_deceptive_char(c)) return refuse();
  }
  return command;
}

}  // namespace orv::dialogs
