/*
 * Fixes the exact bytes of written JSON. append_escaped writes one string, Writer builds a
 * document through chained calls and puts in commas, colons and indentation itself, and
 * write_compact and write_sorted print finished values. Several outputs go back through
 * parse_strict, which holds writing and reading to the same rules.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <string>

#include "local-providers/core/json.hpp"

namespace orv::json {
namespace {

std::string escaped(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

TEST(AppendEscaped, OnlyQuoteBackslashAndControls) {
  using namespace std::string_literals;
  // A slash, byte 7F and U+2028 stay raw, because JSON demands escapes only for the quote, the
  // backslash and bytes below 20 hex. The five controls with a short escape use it; the others
  // take four hex digits.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a/b", R"("a/b")"},
      {"</script>", R"("</script>")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8\""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(escaped(text), expected);
    // What is written reads back as the same text.
    const auto back = parse_strict(expected);
    ASSERT_TRUE(back) << expected;
    EXPECT_EQ(*back->as_string(), text);
  }
  std::string out = "prefix:";
  append_escaped(out, "x");
  EXPECT_EQ(out, "prefix:\"x\"");
}

TEST(Writer, CompactWithKeysInTheOrderWritten) {
  Writer w;
  // raw puts its argument in unchanged, so the caller must pass a complete JSON value. The two
  // integer limits show that no digit is lost by going through a double.
  w.begin_object()
      .key("z").value(1)
      .key("a").value("x")
      .key("n").null()
      .key("list").begin_array().value(true).value(false).begin_array().end_array().end_array()
      .key("empty").begin_object().end_object()
      .key("u").value(std::numeric_limits<std::uint64_t>::max())
      .key("i").value(std::numeric_limits<std::int64_t>::min())
      .key("raw").raw(R"({"pre":"made"})")
      .end_object();
  EXPECT_EQ(w.str(),
            R"({"z":1,"a":"x","n":null,"list":[true,false,[]],"empty":{},)"
            R"("u":18446744073709551615,"i":-9223372036854775808,"raw":{"pre":"made"}})");
  EXPECT_TRUE(parse_strict(w.str()));
  EXPECT_EQ(Writer().value("top").take(), R"("top")");
  EXPECT_EQ(Writer().begin_array().value(1).value(2).end_array().str(), "[1,2]");
}

TEST(Writer, Indented) {
  Writer w(2);
  w.begin_object().key("a").value(1).key("b").begin_array().value("x").value("y").end_array()
      .key("c").begin_object().end_object().end_object();
  EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\",\n    \"y\"\n  ],\n  \"c\": {}\n}");
}

TEST(Writer, Doubles) {
  // Whole numbers get .0 so that they still look like doubles, unless an exponent does that
  // already, as in 1e21. JSON has no spelling for NaN or infinity, so both become null.
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},        {0.5, "0.5"},       {-2.25, "-2.25"},  {1e21, "1e21"}, {1e-7, "1e-7"},
      {0.1, "0.1"},        {-0.0, "-0.0"},     {123456789.0, "123456789.0"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [number, expected] : cases) {
    EXPECT_EQ(Writer().value(number).str(), expected);
    // The null written for NaN is no number, and std::stod would throw on it.
    if (std::isfinite(number)) {
      EXPECT_EQ(std::stod(Writer().value(number).str()), number);
    }
  }
}

TEST(WriteSorted, KeysSortedByTheirBytesAtEveryLevel) {
  const boost::json::value value = boost::json::parse(
      R"({"b":1,"a":{"d":[{"y":1,"x":2}],"c":2},"B":3,"\u00e9":0,"aa":"s/\n","":null,"a\u0000":true})");
  // The order goes by bytes: the empty key, B (42 hex), a (61), a followed by NUL, aa, b, and at
  // the end the key whose first byte is C3. A key that is a prefix of another comes first, and
  // arrays keep their order.
  EXPECT_EQ(write_sorted(value),
            R"({"":null,"B":3,"a":{"c":2,"d":[{"x":2,"y":1}]},"a\u0000":true,"aa":"s/\n","b":1,)"
            "\"\xC3\xA9\":0}");
  EXPECT_EQ(write_compact(value),
            R"({"b":1,"a":{"d":[{"y":1,"x":2}],"c":2},"B":3,)"
            "\"\xC3\xA9\""
            R"(:0,"aa":"s/\n","":null,"a\u0000":true})");
  Writer w;
  w.begin_array().value(boost::json::value{{"k", 1.5}}).end_array();
  EXPECT_EQ(w.str(), R"([{"k":1.5}])");
}

}  // namespace
}  // namespace orv::json

namespace orv::json {
namespace {

TEST(WriteCompactTree, KeepsDoubledKeysAndLiteralsAndReadsBackEqual) {
  const auto tree = parse_strict(" {\"a\" : [ 5.0 , -0, 1E+2, \"x\\/\\u0001\" ], \"a\": {}, \"t\": [true, false, null]} ");
  ASSERT_TRUE(tree);
  const std::string text = write_compact(*tree);
  // Spacing and the needless escape of the slash disappear, while 5.0, -0, 1E+2 and both a members
  // stay as read.
  EXPECT_EQ(text, R"({"a":[5.0,-0,1E+2,"x/\u0001"],"a":{},"t":[true,false,null]})");
  const auto again = parse_strict(text);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *tree);
}

}  // namespace
}  // namespace orv::json
