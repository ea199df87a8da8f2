// UTF-8 helpers shared by every module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::utf8 {

bool is_valid(std::string_view bytes) noexcept;

// Decodes lossily: each maximal invalid subpart (as the Unicode standard and
// the WHATWG decoder define it) becomes one U+FFFD. The result is allocated
// once, at its final size.
std::string lossy(std::string_view bytes);

// Number of scalar values of valid UTF-8 text.
std::size_t scalar_count(std::string_view text) noexcept;

// The prefix holding at most `n` scalar values of valid UTF-8 text.
std::string_view first_scalars(std::string_view text, std::size_t n) noexcept;

// Removes leading and trailing characters with the Unicode White_Space
// property (ICU), from valid UTF-8 text.
std::string_view trim_white_space(std::string_view text) noexcept;

// The scalar values of valid UTF-8 text.
std::u32string scalars(std::string_view text);

// Appends the UTF-8 form of a scalar value (U+FFFD for a surrogate or a value
// beyond U+10FFFF).
void append_scalar(std::string& out, char32_t scalar);

}  // namespace orv::utf8
