/*
 * Fixes how version texts are read, ordered and accepted as updates. Parsing comes first: it trims
 * the text, drops one leading "v" and any build metadata, and yields numbers plus an optional
 * pre-release part. Comparison works on parsed versions only, and the check of an offered version
 * is tested through its exact refusal messages.
 */
#include "app/update/version.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orv::update {
namespace {

TEST(VersionParse, AcceptsAndRefuses) {
  struct Row {
    const char* text;
    std::optional<VersionNumber> want;
  };
  // Leading zeros are accepted, and a number may have up to nine digits. A "-" must be followed by
  // a pre-release text, even when "+" metadata comes next. The last literal is split in two
  // because a hex escape takes every hex digit after it and would otherwise swallow the "0".
  const std::vector<Row> rows = {
      {"0.2.2", VersionNumber{0, 2, 2, std::nullopt}},
      {"V0.3.0", VersionNumber{0, 3, 0, std::nullopt}},
      {"v0.3.0", VersionNumber{0, 3, 0, std::nullopt}},
      {" \u00a00.3.0\u2003\n", VersionNumber{0, 3, 0, std::nullopt}},
      {"V0.3.0+build7", VersionNumber{0, 3, 0, std::nullopt}},
      {"1.2.3-beta.1+meta-x", VersionNumber{1, 2, 3, "beta.1"}},
      {"1.2.3-rc-1", VersionNumber{1, 2, 3, "rc-1"}},
      {"007.000.999999999", VersionNumber{7, 0, 999999999, std::nullopt}},
      {"0.3", std::nullopt},
      {"0.3.0.1", std::nullopt},
      {"0.3.x", std::nullopt},
      {"0.3.1234567890", std::nullopt},  // ten digits
      {"", std::nullopt},
      {"v", std::nullopt},
      {"vv0.3.0", std::nullopt},  // only one "v" is removed
      {"vV0.3.0", std::nullopt},
      {"0.3.0-", std::nullopt},
      {"0.3.0-+x", std::nullopt},
      {"0..3", std::nullopt},
      {"+0.3.0", std::nullopt},
      {"0.3.-1", std::nullopt},
      {"0.3.0 ", VersionNumber{0, 3, 0, std::nullopt}},
      {"\xff" "0.3.0", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(version_parse(row.text), row.want) << '"' << row.text << '"';
}

std::strong_ordering order(const char* a, const char* b) {
  auto x = version_parse(a);
  auto y = version_parse(b);
  EXPECT_TRUE(x && y) << a << " " << b;
  // A row with an unreadable version has already been recorded as a failure; returning here avoids
  // dereferencing an empty optional.
  if (!x || !y) return std::strong_ordering::equal;
  return compare_versions(*x, *y);
}

TEST(CompareVersions, FollowsPrecedence) {
  using O = std::strong_ordering;
  struct Row {
    const char* a;
    const char* b;
    O want;
  };
  // Pre-release parts are compared piece by piece. A piece of up to nine digits is a number, so
  // "01" equals "1"; a longer one is text and ranks above any number, which puts 1234567890 over
  // 999999999.
  const std::vector<Row> rows = {
      {"0.2.2", "0.3.0", O::less},
      {"0.10.0", "0.9.9", O::greater},
      {"1.0.0", "0.999.999", O::greater},
      {"0.2.2-beta.1", "0.2.2", O::less},
      {"0.2.2-beta.10", "0.2.2-beta.2", O::greater},  // numbers, not text
      {"V0.3.0+build7", "0.3.0", O::equal},
      {"v0.3.0", "0.3.0", O::equal},
      {"1.0.0-alpha", "1.0.0-alpha.1", O::less},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", O::less},  // numeric below text
      {"1.0.0-alpha.beta", "1.0.0-beta", O::less},
      {"1.0.0-beta.2", "1.0.0-beta.11", O::less},
      {"1.0.0-beta.11", "1.0.0-rc.1", O::less},
      {"1.0.0-1234567890", "1.0.0-999999999", O::greater},  // ten digits count as text
      {"1.0.0-1234567890", "1.0.0-1234567891", O::less},   // compared bytewise
      {"1.0.0-01", "1.0.0-1", O::equal},
      {"1.0.0-a", "1.0.0-A", O::greater},
      {"1.0.0-rc.1", "1.0.0-rc.1", O::equal},
  };
  for (const Row& row : rows) EXPECT_EQ(order(row.a, row.b), row.want) << row.a << " vs " << row.b;
}

TEST(CheckOfferedVersion, Messages) {
  struct Row {
    const char* installed;
    std::optional<std::string> min;
    const char* offered;
    std::optional<std::string> refusal;
  };
  // An installed version or a minimum that cannot be parsed leads to a refusal, not to a skipped
  // check: "junk" and "0.3" both block the offer. Messages quote the texts as given, build
  // metadata included.
  const std::vector<Row> rows = {
      {"0.2.2", std::nullopt, "0.2.3", std::nullopt},
      {"0.2.2", "0.2.3", "v0.2.3", std::nullopt},
      {"0.2.2", std::nullopt, "banana", "offered update version is malformed"},
      {"0.2.2", std::nullopt, "0.2.2+build9", "refusing non-upgrade 0.2.2+build9 over installed 0.2.2"},
      {"0.2.2", std::nullopt, "0.2.1", "refusing non-upgrade 0.2.1 over installed 0.2.2"},
      {"junk", std::nullopt, "0.2.3", "refusing non-upgrade 0.2.3 over installed junk"},
      {"0.2.2", "0.3.0", "0.2.9", "offered update 0.2.9 is still below required minimum 0.3.0"},
      {"0.2.2", "0.3", "0.2.9", "offered update 0.2.9 is still below required minimum 0.3"},
  };
  for (const Row& row : rows) {
    auto got = check_offered_version(row.installed, row.min, row.offered);
    if (row.refusal) {
      ASSERT_FALSE(got.has_value()) << row.offered;
      EXPECT_EQ(got.error(), *row.refusal);
    } else {
      // The streamed error() is evaluated only when the expectation fails, so it is not read from
      // a result that holds a value.
      EXPECT_TRUE(got.has_value()) << row.offered << ": " << got.error();
    }
  }
}

TEST(StripVersionPrefix, RemovesTheWholeRun) {
  // Unlike version_parse, which refuses "vV0.3.0" because it takes off a single letter, this
  // removes every leading "v" or "V". The two are therefore not interchangeable.
  EXPECT_EQ(strip_version_prefix("vV0.3.0"), "0.3.0");
  EXPECT_EQ(strip_version_prefix("0.3.0"), "0.3.0");
  EXPECT_EQ(strip_version_prefix("vvv"), "");
  EXPECT_EQ(strip_version_prefix(""), "");
}

}  // namespace
}  // namespace orv::update
