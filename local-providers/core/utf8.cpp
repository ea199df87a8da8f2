#include "local-providers/core/utf8.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace orv::utf8 {
namespace {

// Length of the well-formed sequence at `i`, or 0 when the bytes there start a
// maximal invalid subpart; `bad` then receives the subpart's length (at least
// one byte). Follows the table of well-formed byte sequences in the Unicode
// standard (chapter 3, table 3-7).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char b = byte(i + k);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  if (k > need) return need + 1;
  bad = k;
  return 0;
}

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The scalar value of the well-formed sequence at `i` and its length in
// `length`; `length` is 0 when no well-formed sequence starts there.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) noexcept {
  std::size_t bad = 0;
  length = sequence_at(s, i, bad);
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    case 4: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    default: return 0;
  }
}

}  // namespace

bool is_valid(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are by far the common case.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  // Walks the text twice, once to size the result and once to fill it, so the
  // result is allocated once and never moves what it holds (a repaired text
  // may be a secret).
  const auto walk = [&](auto&& keep, auto&& replace) {
    std::size_t i = 0;
    while (i < bytes.size()) {
      std::size_t bad = 0;
      const std::size_t n = sequence_at(bytes, i, bad);
      if (n != 0) {
        keep(bytes.substr(i, n));
        i += n;
      } else {
        replace();
        i += bad;
      }
    }
  };
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::size_t size = 0;
  walk([&](std::string_view run) { size += run.size(); }, [&] { size += replacement.size(); });
  std::string out;
  out.reserve(size);
  walk([&](std::string_view run) { out.append(run); }, [&] { out.append(replacement); });
  return out;
}

std::size_t scalar_count(std::string_view text) noexcept {
  std::size_t count = 0;
  for (char c : text) {
    if (!is_continuation(c)) ++count;
  }
  return count;
}

std::string_view first_scalars(std::string_view text, std::size_t n) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(text[i])) {
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    const char32_t c = decode_at(text, begin, length);
    if (length == 0 || !u_isUWhiteSpace(static_cast<UChar32>(c))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over at most three continuation bytes to the lead byte.
    std::size_t lead = end - 1;
    while (lead > begin && end - lead < 4 && is_continuation(text[lead])) --lead;
    std::size_t length = 0;
    const char32_t c = decode_at(text, lead, length);
    if (length == 0 || lead + length != end || !u_isUWhiteSpace(static_cast<UChar32>(c))) break;
    end = lead;
  }
  return text.substr(begin, end - begin);
}

std::u32string scalars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

void append_scalar(std::string& out, char32_t scalar) {
  if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) scalar = 0xFFFD;
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

}  // namespace orv::utf8
