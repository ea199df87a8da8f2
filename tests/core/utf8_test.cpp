#include "local-providers/core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orv::utf8 {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct LossyCase {
  std::string input;
  std::string expected;
};

TEST(Utf8Lossy, OneReplacementPerMaximalInvalidSubpart) {
  const LossyCase cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\x80", R},                             // lone continuation byte
      {"\xBF\x80", R + R},                     // each stray continuation byte
      {"\xC0\x80", R + R},                     // C0 never starts a sequence
      {"\xC1\xBF", R + R},                     // nor C1
      {"\xE0\x80\x80", R + R + R},             // overlong: E0 needs A0..BF next
      {"\xE0\xA0", R},                         // truncated three-byte sequence
      {"\xE0\xA0x", R + "x"},                  // broken by an ASCII byte, which is kept
      {"\xED\xA0\x80", R + R + R},             // an encoded surrogate
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},        // U+D7FF is fine
      {"\xF0\x8F\xBF\xBF", R + R + R + R},     // overlong four-byte form
      {"\xF0\x9F\x98", R},                     // truncated four-byte sequence
      {"\xF0\x9F\x98" "A", R + "A"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xF4\x90\x80\x80", R + R + R + R},     // beyond U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF", R},
      {"\xC3\xC3\xA9", R + "\xC3\xA9"},        // a lead byte cut short by another lead
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const LossyCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(lossy(c.input), c.expected);
    EXPECT_EQ(is_valid(c.input), lossy(c.input) == c.input);
    EXPECT_TRUE(is_valid(lossy(c.input)));
  }
}

TEST(Utf8, ScalarCountAndPrefixes) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(scalar_count(text), 4u);
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(first_scalars(text, 0), "");
  EXPECT_EQ(first_scalars(text, 1), "a");
  EXPECT_EQ(first_scalars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(first_scalars(text, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(first_scalars(text, 4), text);
  EXPECT_EQ(first_scalars(text, 100), text);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const LossyCase cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\fkey\n", "key"},
      {"\xC2\xA0key\xE3\x80\x80", "key"},                      // no-break space, ideographic space
      {"\xC2\x85\xE2\x80\xA8key\xE2\x80\xA9", "key"},          // NEL, line and paragraph separators
      {"\xE2\x80\x83" "a b\xE2\x80\xAF", "a b"},               // em space, narrow no-break space; inner kept
      {"\xE2\x80\x8B" "key\xE2\x80\x8B", "\xE2\x80\x8Bkey\xE2\x80\x8B"},  // zero-width space is not white space
      {"\xEF\xBB\xBFkey", "\xEF\xBB\xBFkey"},                  // nor the byte-order mark
      {"\xD0\xB4\xD0\xB0 ", "\xD0\xB4\xD0\xB0"},
  };
  for (const LossyCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(trim_white_space(c.input), c.expected);
  }
}

TEST(Utf8, AppendScalar) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'A', "A"},          {0xE9, "\xC3\xA9"},       {0x7FF, "\xDF\xBF"},
      {0x20AC, "\xE2\x82\xAC"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"}, {0xD800, R},       {0xDFFF, R}, {0x110000, R},
  };
  for (const auto& [scalar, expected] : cases) {
    std::string out = "x";
    append_scalar(out, scalar);
    EXPECT_EQ(out, "x" + expected) << std::hex << static_cast<std::uint32_t>(scalar);
  }
}

TEST(Utf8, ScalarsOfValidText) {
  EXPECT_EQ(scalars(""), U"");
  // One of each length, the first and last of each, side by side.
  const std::u32string all = {U'A', 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x20AC, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  std::string text;
  for (char32_t c : all) append_scalar(text, c);
  EXPECT_EQ(scalars(text), all);
  EXPECT_EQ(scalars("a\nб"), U"a\nб");
}

}  // namespace
}  // namespace orv::utf8

#include <unicode/utf8.h>

#include <random>

namespace orv::utf8 {
namespace {

// ICU's U8_NEXT also skips one maximal invalid subpart per error: decoding
// random bytes with it must give exactly what `lossy` gives.
std::string icu_lossy(std::string_view bytes) {
  std::string out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    append_scalar(out, c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

TEST(Utf8Lossy, AgreesWithIcuOnRandomBytes) {
  std::mt19937 random(20261221);
  // Bytes weighted towards lead and continuation bytes, where the faults are.
  const std::uint8_t interesting[] = {0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                      0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    std::string bytes(random() % 12, '\0');
    for (char& b : bytes) {
      b = static_cast<char>(random() % 2 ? interesting[random() % std::size(interesting)] : random() % 256);
    }
    const std::string expected = icu_lossy(bytes);
    ASSERT_EQ(lossy(bytes), expected) << ::testing::PrintToString(bytes);
    ASSERT_EQ(is_valid(bytes), expected == bytes) << ::testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace orv::utf8
