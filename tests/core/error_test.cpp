/*
 * Pins down how an engine error is built and shown. new_engine_error repairs bad UTF-8 and then
 * cuts the message to 400 bytes at a character boundary, while command_error repairs without
 * cutting; fail wraps a cut error in a result. The kind and message are then checked in three
 * forms: JSON for the page, a short text and a quoted debug form. The final test calls the cutting
 * function directly with other limits.
 */
#include "local-providers/core/error.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "local-providers/core/json.hpp"
#include "local-providers/core/utf8.hpp"

namespace orv {
namespace {

using Kind = EngineErrorKind;

// The cut must fall between characters. With 399 ASCII bytes and a two-byte character, byte 400
// would be its lead byte alone, so the whole character goes and kept is 399; with 398 it ends
// exactly at 400 and stays.
struct CutCase {
  std::size_t ascii;      // leading ASCII bytes
  std::string character;  // then this character, then "tail"
  std::size_t kept;       // bytes kept by the 400-byte cut
};

TEST(EngineError, CutKeepsTheLongestWholePrefixOfAtMost400Bytes) {
  // The word tail adds four bytes, so 396 alone makes exactly 400 and passes uncut, while 397
  // makes 401 and loses its last letter.
  const CutCase cases[] = {
      // plain ASCII on both sides of the limit
      {396, "", 400}, {397, "", 400},
      // a two-byte character ending at byte 400, then straddling it
      {398, "\xC3\xA9", 400}, {399, "\xC3\xA9", 399},
      // three-byte characters
      {397, "\xE2\x82\xAC", 400}, {398, "\xE2\x82\xAC", 398}, {399, "\xE2\x82\xAC", 399},
      // four-byte characters
      {396, "\xF0\x9F\x98\x80", 400}, {397, "\xF0\x9F\x98\x80", 397},
      {398, "\xF0\x9F\x98\x80", 398}, {399, "\xF0\x9F\x98\x80", 399},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ascii << " ASCII bytes, then " << c.character.size() << "-byte char");
    const std::string message = std::string(c.ascii, 'a') + c.character + "tail";
    const EngineError error = new_engine_error(Kind::Sandbox, message);
    EXPECT_EQ(error.message.size(), c.kept);
    // Comparing with the prefix, and not just the size, shows that no mark such as an ellipsis is
    // added at the cut.
    EXPECT_EQ(error.message, message.substr(0, c.kept));
    EXPECT_TRUE(utf8::is_valid(error.message));
  }
}

TEST(EngineError, MessagesAtTheLimit) {
  EXPECT_EQ(new_engine_error(Kind::Protocol, std::string(399, 'x')).message.size(), 399u);
  EXPECT_EQ(new_engine_error(Kind::Protocol, std::string(400, 'x')).message.size(), 400u);
  EXPECT_EQ(new_engine_error(Kind::Protocol, std::string(401, 'x')).message, std::string(400, 'x'));
  // Cyrillic: two bytes a letter, so at most 200 letters.
  std::string cyrillic;
  for (int i = 0; i < 300; ++i) cyrillic += "\xD0\xB4";
  // 600 bytes go in, and since 400 is even the cut falls between two letters and needs no step
  // back.
  EXPECT_EQ(new_engine_error(Kind::Protocol, cyrillic).message, cyrillic.substr(0, 400));
  EXPECT_EQ(command_error(Kind::Protocol, std::string(1000, 'x')).message.size(), 1000u);
}

TEST(EngineError, InvalidUtf8IsReplacedBeforeTheCut) {
  // Two bad bytes become two replacement characters, one for each byte, rather than one for the
  // run.
  EXPECT_EQ(new_engine_error(Kind::Unavailable, "file \xFF\xFEname").message, "file \xEF\xBF\xBD\xEF\xBF\xBDname");
  EXPECT_EQ(command_error(Kind::Unavailable, "\xC3").message, "\xEF\xBF\xBD");
  // 200 bad bytes become 200 three-byte replacement characters: the cut then
  // keeps 133 of them (399 bytes), never a broken one.
  const EngineError cut = new_engine_error(Kind::Unavailable, std::string(200, '\xFF'));
  EXPECT_EQ(cut.message.size(), 399u);
  EXPECT_TRUE(utf8::is_valid(cut.message));
  const EngineError whole = command_error(Kind::Unavailable, std::string(200, '\xFF'));
  EXPECT_EQ(whole.message.size(), 600u);
}

TEST(EngineError, EmptyMessageInAllThreeForms) {
  const EngineError error = new_engine_error(Kind::Protocol, "");
  EXPECT_EQ(error.page_json(), R"({"kind":"protocol","message":""})");
  EXPECT_EQ(error.text(), "Protocol: ");
  EXPECT_EQ(error.debug(), R"(EngineError { kind: Protocol, message: "" })");
}

struct KindCase {
  Kind kind;
  int value;
  std::string_view name;
  std::string_view wire;
};

TEST(EngineError, KindsTheirNamesAndWireNames) {
  const KindCase cases[] = {
      {Kind::UsageLimit, 0, "UsageLimit", "usage_limit"},     {Kind::AuthRequired, 1, "AuthRequired", "auth_required"},
      {Kind::Unavailable, 2, "Unavailable", "unavailable"},   {Kind::ToolDenied, 3, "ToolDenied", "tool_denied"},
      {Kind::Sandbox, 4, "Sandbox", "sandbox"},               {Kind::Protocol, 5, "Protocol", "protocol"},
      {Kind::InvalidRequest, 6, "InvalidRequest", "invalid_request"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The numbers are fixed as well as the names, so reordering the enumerators fails here even
    // where the names still match.
    EXPECT_EQ(static_cast<int>(c.kind), c.value);
    EXPECT_EQ(kind_name(c.kind), c.name);
    EXPECT_EQ(kind_wire_name(c.kind), c.wire);
    const EngineError error = command_error(c.kind, "m");
    EXPECT_EQ(error.page_json(), std::string(R"({"kind":")") + std::string(c.wire) + R"(","message":"m"})");
    EXPECT_EQ(error.text(), std::string(c.name) + ": m");
  }
  static_assert(sizeof(Kind) == 1);
}

TEST(EngineError, PageFormEscapesAndReadsBack) {
  const std::string message = "path \"C:\\tmp\"\nline\ttab \x01 / \xD0\xB4";
  const EngineError error = command_error(Kind::InvalidRequest, message);
  const auto page = json::parse_strict(error.page_json());
  ASSERT_TRUE(page) << page.error();
  const auto* members = page->as_object();
  ASSERT_NE(members, nullptr);
  // An assertion, because the lines below index two members and would read past the end of a
  // shorter list.
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].key, "kind");
  EXPECT_EQ(*(*members)[0].value.as_string(), "invalid_request");
  EXPECT_EQ((*members)[1].key, "message");
  EXPECT_EQ(*(*members)[1].value.as_string(), message);
}

TEST(EngineError, DebugFormQuotesAndEscapesTheMessage) {
  const EngineError error = command_error(Kind::ToolDenied, "say \"no\"\\\n\x1b\xC2\x85 \xD0\xB4");
  // The literal is split because a raw string would keep \xD0\xB4 as eight characters; the middle
  // part supplies the two real bytes. U+0085 is a control character and is escaped, while the
  // Cyrillic letter is printed as it is.
  EXPECT_EQ(error.debug(), R"(EngineError { kind: ToolDenied, message: "say \"no\"\\\n\u{1b}\u{85} )"
                           "\xD0\xB4"
                           R"(" })");
}

TEST(EngineError, StreamsItsDebugForm) {
  std::ostringstream out;
  out << command_error(Kind::Unavailable, "the key could not be read");
  EXPECT_EQ(out.str(), R"(EngineError { kind: Unavailable, message: "the key could not be read" })");
}

TEST(EngineError, FailGivesACutLibraryError) {
  const Result<int> result = fail(Kind::Sandbox, std::string(500, 'z'));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Sandbox);
  EXPECT_EQ(result.error().message.size(), 400u);
}

TEST(TruncateAtCharBoundary, OtherLimits) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"\xC3\xA9", 1, ""},
      {"a\xE2\x82\xAC", 3, "a"},
      {"a\xE2\x82\xAC", 4, "a\xE2\x82\xAC"},
      // stray continuation bytes step back to the start
      {"\x80\x80\x80", 2, ""},
  };
  for (const Case& c : cases) {
    // The function edits its argument in place, so it gets a copy. For a one-byte letter and a
    // three-byte character with limit 3, index 3 is still inside that character; the cut steps
    // back to index 1 and leaves the letter.
    std::string text = c.text;
    truncate_at_char_boundary(text, c.limit);
    EXPECT_EQ(text, c.expected) << "limit " << c.limit;
  }
}

}  // namespace
}  // namespace orv
