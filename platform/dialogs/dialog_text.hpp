// The checks of every text from outside (paths, file names, commands) that a
// dialog shows before the person decides something: characters that could
// hide or disguise what the text says are made visible or refused.
#pragma once

#include <string>
#include <string_view>

#include "local-providers/core/error.hpp"

namespace orv::dialogs {

// Control characters but the line feed, white space but the space and the
// line feed, invisible and direction-changing characters, and the combining
// mark blocks.
bool is_deceptive_char(char32_t c) noexcept;

// At most kSafeTextChars characters of `text`, each deceptive character
// written as "\u{XXXX}" (upper-case hex, at least four digits); a longer text
// ends with a line feed and "(и ещё символов: N)". Invalid UTF-8 is shown as
// U+FFFD.
inline constexpr std::size_t kSafeTextChars = 600;
std::string dialog_safe_text(std::string_view text);

inline constexpr std::string_view kCommandNotShowable = "this command cannot be shown in full as it would run";

// A command that a dialog can show exactly as it will run: at most 1500
// characters, 12 lines of at most 240 characters, none blank, at most 8
// leading spaces, no run of four spaces after them, no deceptive character.
// Gives the command unchanged, or invalid_request kCommandNotShowable.
Result<std::string> check_command_preview(std::string command);

}  // namespace orv::dialogs
