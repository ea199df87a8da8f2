// Arguments reach the page scripts only as JSON literals, and texts are cut
// to a byte limit without splitting a character.
#include "local-providers/cdp/actions/page_scripts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "local-providers/cdp/actions/browser_actions.hpp"

namespace orv::cdp {
namespace {

using boost::json::value;

TEST(ScriptCall, ArgumentsAreJsonLiterals) {
  struct Case {
    std::string script;
    std::vector<value> arguments;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"f", {}, "f()"},
      {"f", {value("a"), value(nullptr)}, R"(f("a", null))"},
      {"f", {value(std::int64_t{-600}), value(std::uint64_t{131072})}, "f(-600, 131072)"},
      // The selector that would break out of a quoted literal stays a string.
      {"f", {value("') || (window.__p=1) || ('")}, R"(f("') || (window.__p=1) || ('"))"},
      {"f", {value("\"\\</script>\n")}, R"(f("\"\\</script>\n"))"},
      // The separators end a string literal in older engines: escaped.
      {"f", {value("a\u2028b\u2029c")}, R"(f("a\u2028b\u2029c"))"},
  };
  for (const auto& c : cases) {
    std::string got;
    switch (c.arguments.size()) {
      case 0: got = script_call(c.script, {}); break;
      case 1: got = script_call(c.script, {c.arguments[0]}); break;
      default: got = script_call(c.script, {c.arguments[0], c.arguments[1]}); break;
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ScriptCall, ScriptsOpenWithTheirTags) {
  const std::pair<std::string_view, std::string_view> scripts[] = {
      {kInfoScript, "info"},   {kReadyScript, "ready"}, {kFoundScript, "found"}, {kScrollScript, "scroll"},
      {kPointScript, "point"}, {kReadScript, "read"},   {kFocusScript, "focus"},
  };
  for (const auto& [script, tag] : scripts) {
    EXPECT_TRUE(script.starts_with("/*orvesta:" + std::string(tag) + "*/")) << script;
  }
}

TEST(CutAtCharBoundary, Table) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string kept;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"", 0, "", false},
      {"abc", 3, "abc", false},
      {"abcd", 3, "abc", true},
      {"123456789\u00e9", 10, "123456789", true},   // the tenth and eleventh bytes are one character
      {"123456789\u00e9", 11, "123456789\u00e9", false},
      {"\U0001F600", 3, "", true},
      {"a\U0001F600", 5, "a\U0001F600", false},
  };
  for (const auto& c : cases) {
    auto [kept, cut] = cut_at_char_boundary(c.text, c.limit);
    EXPECT_EQ(kept, c.kept) << c.text << " / " << c.limit;
    EXPECT_EQ(cut, c.cut) << c.text << " / " << c.limit;
  }
}

}  // namespace
}  // namespace orv::cdp
