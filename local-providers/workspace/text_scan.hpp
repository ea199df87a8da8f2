// Byte scans under the text search and the secret-content test: substring
// searches (exact, and ASCII case-blind), the next byte outside ASCII and a
// line-feed count, each taking 16 or 32 bytes at a time where the processor
// allows it. They never read outside the text.
#pragma once

#include <cstddef>
#include <string_view>

namespace orv::workspace {

// The first position at or after `from` where `needle` occurs in `text`,
// ASCII letters compared without case; npos when it does not. `needle` must
// be non-empty and already lower-cased; a byte of it outside ASCII matches
// only itself.
std::size_t find_ascii_caseless(std::string_view text, std::string_view needle, std::size_t from = 0) noexcept;

// The first position at or after `from` where `needle` occurs byte for byte,
// or npos; `needle` must be non-empty.
std::size_t find_bytes(std::string_view text, std::string_view needle, std::size_t from = 0) noexcept;

// The first position at or after `from` of a byte at or above 0x80, or npos.
std::size_t find_non_ascii(std::string_view text, std::size_t from = 0) noexcept;

// The number of line feeds in `text`.
std::size_t count_line_feeds(std::string_view text) noexcept;

}  // namespace orv::workspace
