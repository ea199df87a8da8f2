/*
 * Fixes how parsed JSON is turned into typed fields. match_record lays an object or an array out
 * into one slot per field spec and refuses unknown, doubled, missing or surplus parts, but leaves
 * the types of the values alone. The readers for strings, booleans, integers and enum names then
 * take a single value each and refuse one of another type instead of converting it. Test input
 * comes through parsed, so the strict reader runs first.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>

#include "local-providers/core/json.hpp"

namespace orv::json {
namespace {

// A failed parse is recorded and yields a default Value, so a mistake in a test's text shows as a
// failure instead of reading an absent result.
Value parsed(std::string_view text) {
  auto value = parse_strict(text);
  EXPECT_TRUE(value) << text << ": " << value.error();
  return value ? std::move(*value) : Value{};
}

// A record shaped like a confined launch: four required fields, then one
// that is optional with a default, then two with defaults.
constexpr std::array<FieldSpec, 7> kLaunch{{
    {"container"}, {"grants"}, {"program"}, {"args"},
    {"raw", true, true}, {"console", false, true}, {"network", false, true},
}};

// A record whose first field is optional without a default: in the array
// form its element must be there, null meaning none.
constexpr std::array<FieldSpec, 2> kList{{{"workspace", true, false}, {"path", false, true}}};

// When reads is false, failure must occur somewhere in the error text; when it is true, failure
// stays empty and unused.
struct RecordCase {
  std::string text;
  bool reads;
  std::string failure;  // a part of the failure text, when it fails
};

TEST(MatchRecord, ObjectAndArrayForms) {
  // An array is matched by position and may stop early once the remaining fields have defaults:
  // four elements are enough, three miss args. A null passes only where the second flag of the
  // spec is true, so it does for raw and fails for console. A key given twice is refused even if
  // one of its values is null.
  const RecordCase cases[] = {
      {R"({"container":"c","grants":[],"program":"p","args":[],"raw":null,"console":true,"network":false})", true, ""},
      {R"({"network":false,"args":[],"program":"p","grants":[],"container":"c"})", true, ""},
      {R"(["c",[],"p",[]])", true, ""},
      {R"(["c",[],"p",[],null])", true, ""},
      {R"(["c",[],"p",[],"tail",true,false])", true, ""},
      {R"(["c",[],"p",[],null,true,false,1])", false, "too many elements"},
      {R"(["c",[],"p"])", false, "\"args\""},
      {R"(["c",[],null,[]])", false, "null for the field \"program\""},
      {R"(["c",[],"p",[],null,null])", false, "null for the field \"console\""},
      {R"({"container":"c","grants":[],"program":"p","args":[],"extra":1})", false, "unknown key \"extra\""},
      {R"({"container":"c","grants":[],"program":"p","program":"q","args":[]})", false, "doubled key \"program\""},
      {R"({"container":"c","grants":[],"args":[]})", false, "missing field \"program\""},
      {R"({"container":"c","grants":[],"program":"p","args":[],"console":null})", false, "null for the field"},
      {R"({"container":"c","grants":[],"program":"p","args":[],"raw":"x","raw":null})", false, "doubled key \"raw\""},
      {R"("launch")", false, "an object or an array"},
      {R"(null)", false, "an object or an array"},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Value value = parsed(c.text);
    const auto fields = match_record(value, kLaunch, "launch");
    ASSERT_EQ(fields.has_value(), c.reads) << (fields ? "" : fields.error());
    if (!c.reads) {
      EXPECT_NE(fields.error().find(c.failure), std::string::npos) << fields.error();
      // The third argument of match_record leads the message, so the text tells which record
      // failed.
      EXPECT_TRUE(fields.error().starts_with("launch: ")) << fields.error();
    }
  }
}

TEST(MatchRecord, GivesEachFieldsValueOrNothing) {
  const Value object = parsed(R"({"network":false,"args":["a"],"program":"p","grants":[],"container":"c","raw":null})");
  const auto fields = match_record(object, kLaunch, "launch");
  ASSERT_TRUE(fields) << fields.error();
  // Slots follow the order of kLaunch, not of the text: container comes fifth in the object and
  // still lands in slot 0.
  ASSERT_EQ(fields->size(), 7u);
  EXPECT_EQ(*(*fields)[0]->as_string(), "c");
  EXPECT_EQ(*(*fields)[2]->as_string(), "p");
  EXPECT_EQ(read_string_array(*(*fields)[3]).value(), std::vector<std::string>{"a"});
  EXPECT_EQ((*fields)[4], nullptr);  // raw: null means none
  EXPECT_EQ((*fields)[5], nullptr);  // console: absent, the caller applies false
  // An explicit false fills its slot, unlike the absent console above, so the caller can tell
  // given from left out.
  EXPECT_EQ(*(*fields)[6]->as_bool(), false);

  const Value array = parsed(R"(["c",[],"p",[]])");
  const auto short_form = match_record(array, kLaunch, "launch");
  ASSERT_TRUE(short_form);
  EXPECT_EQ((*short_form)[4], nullptr);
  EXPECT_EQ((*short_form)[5], nullptr);
  EXPECT_EQ((*short_form)[6], nullptr);
}

TEST(MatchRecord, OptionalFieldWithoutDefaultNeedsItsArrayElement) {
  // In the object form workspace may be left out, but in the array form it may not: [] fails,
  // while [null] passes and path falls back to its default.
  EXPECT_TRUE(match_record(parsed("{}"), kList, "list"));
  EXPECT_TRUE(match_record(parsed(R"({"workspace":null})"), kList, "list"));
  EXPECT_FALSE(match_record(parsed(R"({"path":null})"), kList, "list"));
  EXPECT_FALSE(match_record(parsed("[]"), kList, "list"));
  EXPECT_TRUE(match_record(parsed("[null]"), kList, "list"));
  // A number passes for workspace because matching looks at presence and null, not at types.
  EXPECT_TRUE(match_record(parsed(R"([3,"p"])"), kList, "list"));
  // A record without fields: only an empty object or an empty array.
  const std::span<const FieldSpec> none;
  EXPECT_TRUE(match_record(parsed("{}"), none, "empty"));
  EXPECT_TRUE(match_record(parsed("[]"), none, "empty"));
  EXPECT_FALSE(match_record(parsed("[null]"), none, "empty"));
  EXPECT_FALSE(match_record(parsed(R"({"a":null})"), none, "empty"));
}

struct IntegerCase {
  std::string literal;
  std::uint64_t max;
  bool reads;
  std::uint64_t value;
};

TEST(ReadUnsigned, OnlyPlainIntegersWithinTheWidth) {
  constexpr std::uint64_t u32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
  // The literal must be digits only: 5.0, 5e0 and 50e-1 equal 5 and are still refused, as is -0.
  // At the edges 4294967295 fits 32 bits and 4294967296 is one too many; 18446744073709551616 is
  // one past 64 bits and must fail rather than wrap to 0.
  const IntegerCase cases[] = {
      {"0", u32, true, 0},
      {"5", u32, true, 5},
      {"4294967295", u32, true, u32},
      {"4294967296", u32, false, 0},
      {"18446744073709551615", u64, true, u64},
      {"18446744073709551616", u64, false, 0},
      {"99999999999999999999999", u64, false, 0},
      {"5.0", u64, false, 0},
      {"5e0", u64, false, 0},
      {"5E0", u64, false, 0},
      {"50e-1", u64, false, 0},
      {"-0", u64, false, 0},
      {"-1", u64, false, 0},
      {"\"5\"", u64, false, 0},
      {"true", u64, false, 0},
      {"null", u64, false, 0},
      {"[5]", u64, false, 0},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.literal);
    const auto n = read_unsigned(parsed(c.literal), c.max);
    ASSERT_EQ(n.has_value(), c.reads);
    if (c.reads) {
      EXPECT_EQ(*n, c.value);
    }
  }
}

TEST(ReadSigned, IntegersWithinTheRange) {
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  // Here -0 reads as 0, unlike in the unsigned reader. The minimum has a magnitude one greater
  // than the maximum, so 9223372036854775808 passes with a minus and fails without it.
  const struct {
    std::string literal;
    bool reads;
    std::int64_t value;
  } cases[] = {
      {"-5", true, -5}, {"0", true, 0}, {"-0", true, 0},
      {"-9223372036854775808", true, lo}, {"9223372036854775807", true, hi},
      {"-9223372036854775809", false, 0}, {"9223372036854775808", false, 0},
      {"-5.0", false, 0}, {"1e3", false, 0}, {"\"1\"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const auto n = read_signed(parsed(c.literal), lo, hi);
    ASSERT_EQ(n.has_value(), c.reads);
    if (c.reads) {
      EXPECT_EQ(*n, c.value);
    }
  }
  // Narrower widths are given through the bounds, both inclusive; -32768 to 32767 is the range of
  // 16 bits.
  EXPECT_TRUE(read_signed(parsed("-32768"), -32768, 32767));
  EXPECT_FALSE(read_signed(parsed("-32769"), -32768, 32767));
  EXPECT_FALSE(read_signed(parsed("32768"), -32768, 32767));
}

TEST(FieldReaders, ExactTypesOnly) {
  EXPECT_EQ(read_string(parsed(R"("a")")).value(), "a");
  EXPECT_FALSE(read_string(parsed("1")));
  EXPECT_FALSE(read_string(parsed("null")));
  EXPECT_EQ(read_bool(parsed("true")).value(), true);
  EXPECT_EQ(read_bool(parsed("false")).value(), false);
  EXPECT_FALSE(read_bool(parsed("1")));
  EXPECT_FALSE(read_bool(parsed(R"("true")")));
  EXPECT_EQ(read_string_array(parsed(R"(["a","b"])")).value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(read_string_array(parsed("[]")).value().empty());
  // One element of another type fails the whole array, even when the strings before it were good.
  EXPECT_FALSE(read_string_array(parsed(R"(["a",1])")));
  EXPECT_FALSE(read_string_array(parsed(R"(["a",null])")));
  EXPECT_FALSE(read_string_array(parsed(R"("a")")));
}

TEST(ReadEnumName, NameOrOneKeyObjectWithNull) {
  // The object form must have exactly one key, and its value must be null. The name comes back as
  // written, so User passes: comparing it with the known names, case included, is left to the
  // caller.
  const struct {
    std::string text;
    bool reads;
    std::string name;
  } cases[] = {
      {R"("user")", true, "user"}, {R"({"user":null})", true, "user"}, {R"("User")", true, "User"},
      {R"({"user":1})", false, ""}, {R"({"user":{}})", false, ""}, {R"({"a":null,"b":null})", false, ""},
      {"{}", false, ""}, {"1", false, ""}, {"null", false, ""}, {R"(["user"])", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Value value = parsed(c.text);
    const auto name = read_enum_name(value);
    ASSERT_EQ(name.has_value(), c.reads);
    if (c.reads) {
      EXPECT_EQ(*name, c.name);
    }
  }
}

TEST(ObjectMembers, KeepsEveryMemberForMapFields) {
  // match_record would refuse this doubled key; read as a map, the object keeps both members in
  // view of the caller.
  const Value value = parsed(R"({"x":1,"x":2})");
  const Object* members = object_members(value);
  ASSERT_NE(members, nullptr);
  EXPECT_EQ(members->size(), 2u);
  EXPECT_EQ(object_members(parsed("[]")), nullptr);
}

}  // namespace
}  // namespace orv::json
