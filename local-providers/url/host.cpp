// Host parsing: IPv6 in brackets, opaque hosts of non-special URLs, domains
// through IDNA (ICU's UTS 46), and IPv4 addresses in all the number forms the standard takes.
#include "local-providers/url/detail.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "local-providers/core/utf8.hpp"

namespace orv::url {
namespace detail {
namespace {

// U+0000, tab, LF, CR, space, # / : < > ? @ [ \ ] ^ |
constexpr bool is_forbidden_host_byte(unsigned char c) noexcept {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The forbidden host code points plus the C0 controls, % and DEL.
constexpr bool is_forbidden_domain_byte(unsigned char c) noexcept {
  // Opaque hosts are checked against the narrower set alone, so a percent sign passes there but
  // not in a domain.
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 ------------------------------------------------------------------

std::optional<Ipv6Address> parse_ipv6(std::string_view in) {
  // `piece` is the next 16-bit slot to fill, `p` the read position, and `compress` the slot just
  // after the "::". Pieces are stored from the left as they are read and moved into place at the
  // end.
  Ipv6Address address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Returns -1 past the end, so looking ahead needs no separate bounds check.
  const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    // All eight slots are used and text remains.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the length of both gaps undecided.
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four digits are taken, so the value fits 16 bits. A fifth digit is neither a colon
    // nor the end and is refused below.
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      const char c = static_cast<char>(at(p));
      value = value * 16 + hex_value(c);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so they are read again
      // as decimal.
      p -= length;
      // The IPv4 tail fills two slots, so it can start no later than slot 6.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            // A further digit after a leading zero is refused, so "01" fails while "0" passes.
            return std::nullopt;
          } else {
            part = *part * 10 + digit;
          }
          // Tested after each digit, so the number cannot grow far enough to overflow.
          if (*part > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share a slot: 192.168 gives 192 * 256 + 168 = 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The tail must end the address, and its slots are already stored, so the hexadecimal store
      // below is skipped.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon is refused; "1::" passes because a second colon follows.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first. For "1::2", slot 0 holds 1,
    // compress is 2, slot 2 holds 2 and piece is 3, so one swap puts the 2 in slot 7 and leaves
    // zeros between.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// ---- IPv4 ------------------------------------------------------------------

// An IPv4 number: decimal, octal after "0", hexadecimal after "0x". Values
// too large for any address saturate, which the caller refuses.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    // A bare "0x" leaves no digits and counts as zero.
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : in) {
    if (!(radix == 16 ? is_ascii_hex(c) : is_ascii_digit(c))) return std::nullopt;
    const unsigned digit = hex_value(c);
    // Refuses 8 and 9 in an octal number such as "09".
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // saturate: too large either way
  }
  return value;
}

// Decides whether a host must be an IPv4 address. A last label of digits alone counts even if it
// is no valid number: "a.09" is then refused as IPv4 and not taken as a domain.
bool ends_in_a_number(std::string_view in) {
  if (!in.empty() && in.back() == '.') {
    if (in.size() == 1) return false;
    in.remove_suffix(1);
  }
  const std::size_t dot = in.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  if (!in.empty() && in.back() == '.' && in.size() > 1) in.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    const std::size_t dot = in.find('.');
    // Tested before the store, so a fifth part never writes past the array.
    if (count == numbers.size()) return std::nullopt;  // more than four parts
    const auto number = parse_ipv4_number(in.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    in.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the earlier parts leave. For "1.256" count is 2, so the
  // limit is 2^24 and the result is 1 * 2^24 + 256, which is 1.0.1.0.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// ---- IDNA ------------------------------------------------------------------

}  // namespace

std::expected<ParsedHost, ParseError> parse_host(std::string_view input, bool opaque) {
  ParsedHost host;
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected(ParseError::InvalidIpv6);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(ParseError::InvalidIpv6);
    host.kind = HostKind::Ipv6;
    host.ipv6 = *address;
    host.text.push_back('[');
    host.text += serialize_ipv6(*address);
    host.text.push_back(']');
    return host;
  }
  if (opaque) {
    for (const char c : input) {
      // Opaque hosts are neither decoded nor lower-cased, and unlike a domain they may be empty.
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::unexpected(ParseError::InvalidHost);
    }
    host.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
    append_encoded(host.text, input, c0_control_set);
    return host;
  }
  // Decoding comes before the checks, so an escaped slash, "%2F", is refused like a plain one.
  std::string domain = percent_decode(input);
  if (!utf8::is_valid(domain)) domain = utf8::lossy(domain);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  // Runs on the converted text because UTS 46 maps fullwidth digits to ASCII ones. The stored text
  // is the canonical form: "0x7f.1" becomes 127.0.0.1.
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(ParseError::InvalidIpv4);
    host.kind = HostKind::Ipv4;
    host.ipv4 = *address;
    host.text = serialize_ipv4(*address);
    return host;
  }
  host.kind = HostKind::Domain;
  host.text = std::move(*ascii);
  return host;
}

}  // namespace detail

using namespace detail;

namespace {

struct UidnaClose {
  void operator()(UIDNA* p) const noexcept { uidna_close(p); }
};

// UTS 46 with the URL Standard's options: non-transitional, CheckBidi and
// CheckJoiners on; CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off
// (ICU always runs the hyphen and length checks, so those errors are ignored).
std::optional<std::string> uts46_to_ascii(const std::string& domain) {
  // Opened once, on the first call. If opening fails the pointer stays null, and each later
  // non-ASCII domain is refused.
  static const std::unique_ptr<UIDNA, UidnaClose> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return std::unique_ptr<UIDNA, UidnaClose>(U_SUCCESS(status) ? p : nullptr);
  }();
  // The cap keeps size * 4 + 64 below 2^31, so the casts to int32_t lose nothing.
  if (!idna || domain.size() > 0x7FFFFFF) return std::nullopt;
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                                  out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      // On overflow ICU reports the length it needs; the second attempt uses that, plus one byte
      // for the terminator.
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    // ICU reports faults in the domain through info.errors and not through status, so both are
    // tested.
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
  std::string result;
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // An ASCII domain is only lower-cased, "xn--" labels included.
    result.reserve(domain.size());
    for (const char c : domain) result.push_back(ascii_lower(c));
  } else {
    // UTS 46 itself, as the standard names it. libidn2 is not used: it runs
    // IDNA2008 behind a UTS 46 mapping, so it refuses hosts the standard
    // takes (hyphens at the ends or in places 3 and 4, labels over 63 bytes,
    // symbols such as U+2665) and takes some it refuses (an RTL label that
    // mixes Arabic-Indic and European digits).
    auto converted = uts46_to_ascii(std::string(domain));
    if (!converted) return std::unexpected(ParseError::InvalidDomain);
    result = std::move(*converted);
  }
  // A non-empty input can end up empty too: UTS 46 drops a soft hyphen, for example.
  if (result.empty()) return std::unexpected(ParseError::InvalidDomain);
  // The result is tested, not the input, because the mapping can produce forbidden ASCII, such as
  // a slash from a fullwidth one.
  for (const char c : result) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::unexpected(ParseError::InvalidHost);
  }
  return result;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out.push_back('.');
  }
  return out;
}

// Gives the address without brackets; the host parser adds them.
std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of at least two zero pieces becomes "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Strictly greater, so of two equal runs the first wins, and a lone zero never beats the
    // starting length of 1.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before the run has already written one colon, so a second completes the "::"; at
      // the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (v >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is always written: 0x00A0 gives "a0" and a
      // zero piece gives "0".
      if (nibble || started || shift == 0) {
        out.push_back(hex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

}  // namespace orv::url
