// Pieces shared by the URL parser's source files; not part of the interface.
#pragma once

#include "local-providers/url/url.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orv::url::detail {

// A percent-encode set as a table of the ASCII bytes it holds; every byte
// above 0x7E belongs to every set.
struct EncodeSet {
  std::array<bool, 128> ascii{};
  constexpr bool contains(unsigned char byte) const noexcept { return byte >= 0x7F || ascii[byte]; }
};

extern const EncodeSet c0_control_set;
extern const EncodeSet fragment_set;
extern const EncodeSet query_set;
extern const EncodeSet special_query_set;
extern const EncodeSet path_set;
extern const EncodeSet userinfo_set;

// Appends `byte`, percent-encoded when the set holds it.
inline void append_encoded(std::string& out, unsigned char byte, const EncodeSet& set) {
  if (set.contains(byte)) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 0xF]);
  } else {
    out.push_back(static_cast<char>(byte));
  }
}

// Appends `bytes`, copying each run of bytes outside the set at once.
inline void append_encoded(std::string& out, std::string_view bytes, const EncodeSet& set) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (!set.contains(byte)) continue;
    out.append(bytes.data() + start, i - start);
    append_encoded(out, byte, set);
    start = i + 1;
  }
  out.append(bytes.data() + start, bytes.size() - start);
}

std::string percent_decode(std::string_view input);

constexpr bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(char c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// The value of an ASCII hex digit.
constexpr unsigned hex_value(char c) noexcept {
  return static_cast<unsigned>(is_ascii_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10);
}

struct ParsedHost {
  HostKind kind = HostKind::Empty;
  std::string text;
  std::uint32_t ipv4 = 0;
  Ipv6Address ipv6{};
};

// The host parser; `opaque` is true for non-special URLs.
std::expected<ParsedHost, ParseError> parse_host(std::string_view input, bool opaque);

}  // namespace orv::url::detail
