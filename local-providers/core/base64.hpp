// Base64url without padding (RFC 4648 section 5) with a strict canonical
// decoder, and standard padded base64 (section 4), also strict.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local-providers/core/secret.hpp"

namespace orv {

std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// Refuses padding, white space, "+" and "/", a length of 4n+1, and a last
// character whose unused bits are not zero. The error text is for internal use.
std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text);
std::expected<SecretBytes, std::string> base64url_decode_secret(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Requires padding to a multiple of four, refuses "-" "_" and white space, and
// non-zero unused bits.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace orv
