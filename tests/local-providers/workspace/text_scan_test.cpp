#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "local-providers/workspace/text_scan.hpp"

namespace orv::workspace {
namespace {

constexpr auto npos = std::string_view::npos;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::size_t naive_caseless(std::string_view text, std::string_view needle, std::size_t from) {
  std::string low(text);
  std::transform(low.begin(), low.end(), low.begin(), lower);
  return from > low.size() ? npos : std::string_view(low).find(needle, from);
}

std::size_t naive_high(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return i;
  }
  return npos;
}

// Texts of every length around the block sizes, from a small alphabet so
// that partial matches are everywhere; each scan is compared with the plain
// search from every start.
TEST(TextScan, AgreesWithPlainSearchesAcrossBlockEdges) {
  std::mt19937 random(7);
  const std::string alphabet = "aAbB@`[{\n\xc3\xa9\x80\xff";
  const std::vector<std::string> needles = {"a", "ab", "ba@", "abab", "b`a", "\xc3\xa9", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
                                            "ab\n", "a{"};
  for (std::size_t length = 0; length <= 100; ++length) {
    for (int round = 0; round < 6; ++round) {
      std::string text;
      for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
      for (std::size_t from = 0; from <= length + 1; ++from) {
        for (const std::string& needle : needles) {
          ASSERT_EQ(find_ascii_caseless(text, needle, from), naive_caseless(text, needle, from))
              << "text " << ::testing::PrintToString(text) << " needle " << needle << " from " << from;
          ASSERT_EQ(find_bytes(text, needle, from), from > text.size() ? npos : std::string_view(text).find(needle, from))
              << "text " << ::testing::PrintToString(text) << " needle " << needle << " from " << from;
        }
        ASSERT_EQ(find_non_ascii(text, from), naive_high(text, from)) << ::testing::PrintToString(text) << " " << from;
      }
      ASSERT_EQ(count_line_feeds(text), static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    }
  }
}

TEST(TextScan, CaseBlindOnlyForLetters) {
  // '@' and '`' differ in bit 5 as 'A' and 'a' do, yet are no cases of each other.
  EXPECT_EQ(find_ascii_caseless("x`y", "@"), npos);
  EXPECT_EQ(find_ascii_caseless("x[y{", "{"), 3u);
  EXPECT_EQ(find_ascii_caseless("HELLO", "hello"), 0u);
  EXPECT_EQ(find_ascii_caseless(std::string(40, 'x') + "Needle_Q", "needle_q"), 40u);
  EXPECT_EQ(find_bytes(std::string(40, 'x') + "Needle", "needle"), npos);
}

}  // namespace
}  // namespace orv::workspace
