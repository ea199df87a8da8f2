/*
 * Converts between bytes and base64 text in both alphabets. The public functions are thin
 * wrappers: encoding goes through encode, which takes the alphabet and the padding choice, and
 * decoding goes through decoded_size and then decode_into with a lookup table. That order matters,
 * because decode_into writes without a bounds check into a buffer sized by decoded_size. Errors
 * come back as text in the expected value.
 */
#include "local-providers/core/base64.hpp"

#include <array>

namespace orv {
namespace {

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using DecodeTable = std::array<std::int8_t, 256>;

// Inverts an alphabet at compile time: a character's entry is its 6-bit value, and -1 marks a byte
// outside the alphabet.
constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed;
    // decode_into does the same.
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);
constexpr DecodeTable kStdTable = make_table(kStdAlphabet);

// Three bytes become four characters: 4D 61 6E gives "TWFu". A remainder of one byte gives two
// characters (4D gives "TQ") and of two bytes three (4D 61 gives "TWE"), with the missing low bits
// zero; `pad` then fills up to four.
std::string encode(const std::uint8_t* data, std::size_t size, std::string_view alphabet, bool pad) {
  std::string out;
  // This is the padded length, an upper bound for the unpadded form: 4 bytes reserve 8 characters,
  // of which unpadded text uses 6.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as an addition because size - 3 would wrap around for inputs shorter than three bytes.
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  const std::size_t rest = size - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    if (pad) out.append("=");
  }
  return out;
}

// The number of bytes that `symbols` base64 characters (no padding) decode
// to, or an error when the count cannot be canonical.
std::expected<std::size_t, std::string> decoded_size(std::size_t symbols) {
  // One leftover character carries 6 bits, too few for a byte.
  if (symbols % 4 == 1) return std::unexpected(std::string("the base64 text has a length of 4n+1"));
  // Two leftover characters add one byte and three add two, so 7 characters give 3 + 2 = 5 bytes.
  return symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1);
}

// Decodes `text` (no padding) into `out`, which holds exactly
// decoded_size(text.size()) bytes.
std::expected<void, std::string> decode_into(std::string_view text, const DecodeTable& table, std::uint8_t* out) {
  // `acc` holds bits not yet written and `bits` their count. For "TQ", 19 and 16 make 1232 in 12
  // bits; the top 8 give 77 (4D) and the low 4 are zero. "TR" leaves 1 there and is refused.
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t written = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::unexpected(std::string("the base64 text holds a character outside its alphabet"));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<std::uint8_t>(acc >> bits);
      // Clearing the written bits keeps `acc` within 12 bits and leaves just the unused ones for
      // the final test.
      acc &= (1u << bits) - 1;
    }
  }
  // Whatever is left is the unused low bits of the last character.
  if (acc != 0) return std::unexpected(std::string("the base64 text has non-zero unused bits"));
  return {};
}

// Decodes unpadded base64url into a buffer of the decoded size.
template <class Buffer>
std::expected<Buffer, std::string> decode_url(std::string_view text) {
  const auto size = decoded_size(text.size());
  if (!size) return std::unexpected(size.error());
  Buffer out(*size);
  if (auto done = decode_into(text, kUrlTable, out.data()); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes.data(), bytes.size(), kUrlAlphabet, false);
}

std::string base64url_encode(std::string_view bytes) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), kUrlAlphabet, false);
}

std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text) {
  return decode_url<std::vector<std::uint8_t>>(text);
}

std::expected<SecretBytes, std::string> base64url_decode_secret(std::string_view text) {
  return decode_url<SecretBytes>(text);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes.data(), bytes.size(), kStdAlphabet, true);
}

// Padding is counted and removed first, so the shared decoder sees symbols alone: "TQ==" is
// decoded as "TQ". Empty text passes the length test and gives an empty vector.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("the base64 text is not padded to a multiple of four"));
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view symbols = text.substr(0, text.size() - padding);
  // A third "=" (or one inside the text) is outside the alphabet and fails below.
  const auto size = decoded_size(symbols.size());
  if (!size) return std::unexpected(std::string("the base64 text has too much padding"));
  std::vector<std::uint8_t> out(*size);
  if (auto done = decode_into(symbols, kStdTable, out.data()); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace orv
