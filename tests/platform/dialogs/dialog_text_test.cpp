#include <gtest/gtest.h>

#include <random>
#include <string>

#include "local-providers/core/utf8.hpp"
#include "platform/dialogs/dialog_text.hpp"

namespace orv::dialogs {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(DeceptiveChar, Table) {
  struct Case {
    char32_t c;
    bool deceptive;
  };
  const Case cases[] = {
      {U'\n', false}, {U' ', false}, {U'a', false}, {U'Ж', false}, {U'~', false}, {0x00A1, false}, {0x2026, false},
      {0x0000, true}, {U'\t', true}, {U'\r', true}, {0x001F, true}, {0x007F, true}, {0x0085, true}, {0x009F, true},
      {0x00A0, true}, {0x00AD, true}, {0x0300, true}, {0x036F, true}, {0x0370, false}, {0x061C, true}, {0x1680, true},
      {0x180E, true}, {0x1AB0, true}, {0x1AFF, true}, {0x1DC0, true}, {0x1DFF, true}, {0x1E00, false}, {0x2000, true},
      {0x200B, true}, {0x200F, true}, {0x2010, false}, {0x2028, true}, {0x2029, true}, {0x202A, true}, {0x202E, true},
      {0x202F, true}, {0x2030, false}, {0x205F, true}, {0x2060, true}, {0x2064, true}, {0x2065, false}, {0x2066, true},
      {0x2069, true}, {0x206A, false}, {0x20D0, true}, {0x20FF, true}, {0x2100, false}, {0x3000, true}, {0x3001, false},
      {0xFE20, true}, {0xFE2F, true}, {0xFE30, false}, {0xFEFF, true}, {0x1F600, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_deceptive_char(c.c), c.deceptive) << std::hex << static_cast<unsigned>(c.c);
}

TEST(DialogSafeText, Table) {
  struct Case {
    std::string in, out;
  };
  const std::string note1 = "\n(и ещё символов: 1)";
  const Case cases[] = {
      {"", ""},
      {"/home/u/Проект с пробелом\nвторая", "/home/u/Проект с пробелом\nвторая"},
      {"a\u202Etxt.exe", "a\\u{202E}txt.exe"},
      {"a\tb", "a\\u{0009}b"},
      {std::string("a\0b", 3), "a\\u{0000}b"},
      {"e\u0301", "e\\u{0301}"},
      {"x\u00A0y\uFEFF", "x\\u{00A0}y\\u{FEFF}"},
      {"bad\xff", "bad\uFFFD"},
      {repeat("я", 600), repeat("я", 600)},
      {repeat("я", 601), repeat("я", 600) + note1},
      {repeat("a", 700), repeat("a", 600) + "\n(и ещё символов: 100)"},
      // An escape counts as one character.
      {repeat("\t", 601), repeat("\\u{0009}", 600) + note1},
  };
  for (const Case& c : cases) EXPECT_EQ(dialog_safe_text(c.in), c.out) << c.in.substr(0, 40);
}

TEST(CommandPreview, Table) {
  const std::string line240 = repeat("x", 240);
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += (i ? "\n" : "") + std::string(120, 'y');
  struct Case {
    std::string command;
    bool accepted;
  };
  const Case cases[] = {
      {"ls -la", true},
      {"echo привет мир", true},
      {"git status\n        git log", true},   // 8 leading spaces
      {"git status\n         git log", false},  // 9
      {"a   b", true},                          // three spaces in a row
      {"a    b", false},                        // four
      {"ls    ", false},                        // trailing run
      {"ls\n", false},                          // blank last line
      {"", false},
      {"    ", false},
      {"ls\n\nls", false},
      {line240, true},
      {line240 + "x", false},
      {twelve, true},
      {twelve + "\nz", false},
      {repeat("z", 1500), false},  // fine in length, but one line of 1500
      {"a\tb", false},
      {"ls\r\nls", false},
      {"a\u00A0b", false},
      {"a\u200Bb", false},
      {"echo \u202Efdp.exe", false},
      {"e\u0301", false},
      {"bad\xff", false},
  };
  for (const Case& c : cases) {
    auto r = check_command_preview(c.command);
    EXPECT_EQ(r.has_value(), c.accepted) << c.command.substr(0, 40);
    if (r) {
      EXPECT_EQ(*r, c.command);
    } else {
      EXPECT_EQ(r.error(), command_error(EngineErrorKind::InvalidRequest, kCommandNotShowable));
    }
  }
}

TEST(CommandPreview, WholeLengthLimit) {
  // 1500 characters over 12 lines of at most 240: 6 lines of 240 and 6 of
  // 9, joined by 11 line feeds = 1440 + 54 + 11 = 1505; trim to exactly 1500.
  std::string command;
  for (int i = 0; i < 12; ++i) command += (i ? "\n" : "") + std::string(i < 6 ? 240 : 9, 'k');
  command.resize(1500);
  ASSERT_EQ(utf8::scalar_count(command), 1500u);
  EXPECT_TRUE(check_command_preview(command).has_value());
  command.back() = 'k';
  command += "k";
  EXPECT_FALSE(check_command_preview(command).has_value());
}

// Every output of dialog_safe_text, and every accepted command, is free of
// deceptive characters, whatever the input.
TEST(DialogText, OutputNeverHoldsADeceptiveChar) {
  std::mt19937 random(20261226);
  const char32_t pool[] = {U'a', U' ', U'\n', U'\t', U'\r', 0x0301, 0x202E, 0x200B, 0x00A0, 0x2066, 0xFEFF, U'Ж', 0x1F600, 0x7F, 0x85};
  auto decode_all = [](const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
      const auto b = static_cast<unsigned char>(text[i]);
      const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
      for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      out.push_back(c);
      i += n;
    }
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = std::uniform_int_distribution<int>(0, 40)(random);
    for (int i = 0; i < length; ++i) {
      if (random() % 8 == 0) {
        text += static_cast<char>(random() % 256);  // raw bytes, possibly invalid
      } else {
        utf8::append_scalar(text, pool[random() % std::size(pool)]);
      }
    }
    const std::string safe = dialog_safe_text(text);
    ASSERT_TRUE(utf8::is_valid(safe));
    for (char32_t c : decode_all(safe)) ASSERT_FALSE(is_deceptive_char(c)) << std::hex << static_cast<unsigned>(c);
    if (auto accepted = check_command_preview(text)) {
      for (char32_t c : decode_all(*accepted)) ASSERT_FALSE(is_deceptive_char(c));
    }
  }
}

}  // namespace
}  // namespace orv::dialogs
