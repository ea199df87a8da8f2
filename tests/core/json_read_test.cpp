/*
 * Sets the rules of the strict JSON reader: one value, JSON white space only, valid UTF-8, paired
 * surrogates and bounded nesting. Accept and refuse tables fix what gets in. Later tests look at
 * the tree that comes out, where object members stay in text order, doubled keys included, and
 * numbers keep their spelling. The final test turns such a tree into a Boost.JSON value, where
 * doubled keys collapse and numbers get a type.
 */
#include <gtest/gtest.h>

#include <string>

#include "local-providers/core/json.hpp"

namespace orv::json {
namespace {

// Opens depth levels around inner, or around 0 when inner is empty: nested(2, '{', '}') gives
// {"k":{"k":0}}. Since inner goes in as it is, one call can wrap the result of another to mix
// brackets and braces.
std::string nested(std::size_t depth, char open, char close, std::string_view inner = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) {
    text.push_back(open);
    if (open == '{') text.append(R"("k":)");
  }
  text.append(inner.empty() ? "0" : inner);
  text.append(depth, close);
  return text;
}

TEST(ParseStrict, AcceptsOneValueWithJsonWhiteSpaceAround) {
  // 1e400 is too large for a double yet is accepted, since a number is kept as its text. Byte 7F
  // is no control character in the JSON grammar, so it may stand raw in a string.
  const std::string accepted[] = {
      "{}", "[]", "null", "true", "false", "0", "-0", "5.0", "1e400", R"("")",
      " \t\r\n{} \t\r\n", "[1,\"a\",{\"b\":null}]\n", "\"\x7f\"",
      R"("\ud83d\ude00")",  // a surrogate pair
      R"("\"\\\/\b\f\n\r\t\u0000")",
  };
  for (const std::string& text : accepted) {
    const auto value = parse_strict(text);
    EXPECT_TRUE(value) << text << ": " << value.error();
  }
}

TEST(ParseStrict, RefusesWhatTheReadingRulesForbid) {
  using namespace std::string_literals;
  // The s suffix keeps an embedded NUL in the text; without it the string would end there and {}
  // alone would be a valid value.
  const std::string refused[] = {
      "", " ", "\n",
      // something after the value
      "{} x", "{}\f", "{}\v", "{}\xC2\xA0", "{}\0"s, "{},", "1 2", "{}{}", "[] []",
      // malformed
      "[1,]", R"({"a":1,})", "[1 2]", "{a:1}", "'a'", "01", "1.", ".5", "+1", "-", "[", "{\"a\"", R"("\x")",
      "NaN", "Infinity", "-Infinity", "nul", "True", "// c\n1", "/* c */ 1", "1 // c",
      // raw control characters inside strings
      "\"a\tb\"", "\"a\nb\"", "\"\x01\"", "\"\x1f\"", "\"\0\""s, "{\"\x01\":1}",
      // escapes of lone surrogates
      R"("\ud800")", R"("\udbff")", R"("\udc00")", R"("\udfff")", R"("\ud800\u0041")", R"("\ud800x")",
      R"("\ud800\ud800")", R"({"\udc00":1})",
      // invalid UTF-8
      "\"\xFF\"", "\"\xC3\"", "\"\xC0\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"",
      "{\"\xFF\":1}",
      // a byte-order mark is not white space
      "\xEF\xBB\xBF{}", "{}\xEF\xBB\xBF",
  };
  for (const std::string& text : refused) {
    const auto value = parse_strict(text);
    EXPECT_FALSE(value) << ::testing::PrintToString(text);
  }
}

TEST(ParseStrict, DepthOf127ReadsAnd128Fails) {
  for (const char* pair : {"[]", "{}"}) {
    SCOPED_TRACE(pair);
    EXPECT_TRUE(parse_strict(nested(127, pair[0], pair[1])));
    const auto deep = parse_strict(nested(128, pair[0], pair[1]));
    ASSERT_FALSE(deep);
    // The failure text must name the limit, which tells this refusal from a plain syntax error.
    EXPECT_NE(deep.error().find("127"), std::string::npos) << deep.error();
  }
  // Mixed nesting counts both kinds.
  EXPECT_TRUE(parse_strict(nested(63, '[', ']', nested(64, '{', '}'))));
  // 64 + 64 = 128 levels are one too many, where 63 + 64 = 127 just fit.
  EXPECT_FALSE(parse_strict(nested(64, '[', ']', nested(64, '{', '}'))));
  // The bound is a parameter.
  EXPECT_TRUE(parse_strict("[[[0]]]", {.max_depth = 3}));
  EXPECT_FALSE(parse_strict("[[[[0]]]]", {.max_depth = 3}));
  // A scalar opens no level, so it passes even with depth 0, while an empty array already counts
  // as one.
  EXPECT_TRUE(parse_strict("0", {.max_depth = 0}));
  EXPECT_FALSE(parse_strict("[]", {.max_depth = 0}));
}

TEST(ParseStrict, KeepsDoubledKeysMemberOrderAndNumberLiterals) {
  const auto value = parse_strict(R"({"b":5.0,"a":-0,"b":1E+2,"n":18446744073709551616,"s":"x\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(value) << value.error();
  const Object* members = value->as_object();
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), 5u);
  const std::pair<std::string, std::string> numbers[] = {
      {"b", "5.0"}, {"a", "-0"}, {"b", "1E+2"}, {"n", "18446744073709551616"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*members)[i].key, numbers[i].first);
    ASSERT_NE((*members)[i].value.as_number(), nullptr);
    EXPECT_EQ((*members)[i].value.as_number()->literal, numbers[i].second);
  }
  EXPECT_EQ(*(*members)[4].value.as_string(), "x\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(ParseStrict, BuildsTheTree) {
  const auto value = parse_strict(R"( [ null, true, false, [], {}, [ "a", { "k": [ 1 ] } ] ] )");
  ASSERT_TRUE(value) << value.error();
  Value expected{Array{
      Value{nullptr}, Value{true}, Value{false}, Value{Array{}}, Value{Object{}},
      Value{Array{Value{std::string("a")},
                  Value{Object{Member{"k", Value{Array{Value{Number{"1"}}}}}}}}},
  }};
  EXPECT_EQ(*value, expected);
}

TEST(ParseStrict, LongStringsAndEscapesSpanningTheParsersBuffers) {
  std::string text = "\"";
  std::string expected;
  // Each turn adds 22 bytes of JSON that decode to 9, so the string body grows to 440,000 bytes
  // and gives escapes many chances to lie across a buffer's edge.
  for (int i = 0; i < 20000; ++i) {
    text += "ab\\n\\u00e9\\ud83d\\ude00";
    expected += "ab\n\xC3\xA9\xF0\x9F\x98\x80";
  }
  text += "\"";
  const auto value = parse_strict("{\"" + std::string(5000, 'k') + "\":" + text + "}");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(value->as_object()->front().key, std::string(5000, 'k'));
  EXPECT_EQ(*value->as_object()->front().value.as_string(), expected);
  std::string digits(5000, '7');
  const auto number = parse_strict(digits + ".5e-3");
  ASSERT_TRUE(number);
  EXPECT_EQ(number->as_number()->literal, digits + ".5e-3");
}

TEST(ToBoost, LastDoubledKeyWinsAndNumbersTakeTheirNaturalType) {
  const auto value = parse_strict(R"({"a":1,"a":2,"big":18446744073709551615,"neg":-3,"f":2.5,"e":1e2})");
  ASSERT_TRUE(value);
  const boost::json::value v = to_boost(*value);
  const auto& o = v.as_object();
  EXPECT_EQ(o.size(), 5u);
  EXPECT_EQ(o.at("a").as_int64(), 2);
  // Above the signed 64-bit maximum the value becomes unsigned. Further down, 1e2 becomes a double
  // because of its exponent, though it is whole.
  EXPECT_EQ(o.at("big").as_uint64(), 18446744073709551615u);
  EXPECT_EQ(o.at("neg").as_int64(), -3);
  EXPECT_EQ(o.at("f").as_double(), 2.5);
  EXPECT_EQ(o.at("e").as_double(), 100.0);
}

}  // namespace
}  // namespace orv::json
