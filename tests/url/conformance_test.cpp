// Runs the URL Standard's conformance data (web-platform-tests) through the
// parser: every parsing case of urltestdata.json and every host of
// toascii.json.
//
// Not run from that data: the setter tests (setters.json is not shipped and
// the parser has no setters), URLSearchParams ("searchParams" fields), and
// percent-encoding.json, which tests query encoding in legacy non-UTF-8
// encodings that only HTML forms use. Every URL here is UTF-8.
//
// Skipped from toascii.json: the hosts whose UTS 46 mapping changed with the
// Unicode 15.1 and 16.0 tables. Debian 12's ICU 72 carries the Unicode 15.0
// tables, so these hosts are refused or mapped the old way; the list keeps
// them visible.
#include "local-providers/url/url.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace json = boost::json;
using orv::url::Url;

std::optional<json::value> load(const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(ORV_URL_TEST_DATA) / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

std::string str(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Compares every component the case gives; returns the differences.
std::string compare(const Url& url, const json::object& expected) {
  std::string diff;
  const auto check = [&](std::string_view key, const std::string& actual) {
    if (!expected.contains(key)) return;
    const std::string want = str(expected, key);
    if (want != actual) diff += "  " + std::string(key) + ": got \"" + actual + "\" want \"" + want + "\"\n";
  };
  check("href", url.href());
  check("origin", url.origin());
  check("protocol", url.protocol());
  check("username", std::string(url.username()));
  check("password", std::string(url.password()));
  check("host", url.host());
  check("hostname", std::string(url.hostname()));
  check("port", url.port());
  check("pathname", url.pathname());
  check("search", url.search());
  check("hash", url.hash());
  return diff;
}

TEST(UrlConformance, ParsesEveryCaseOfTheUrlTestData) {
  const auto data = load("urltestdata.json");
  if (!data) GTEST_SKIP() << "no conformance data at " << ORV_URL_TEST_DATA;
  int cases = 0;
  for (const auto& item : data->as_array()) {
    if (!item.is_object()) continue;  // comment lines
    const auto& test = item.as_object();
    const std::string input = str(test, "input");
    const bool has_base = test.at("base").is_string();
    ++cases;
    std::optional<Url> base;
    if (has_base) {
      auto parsed_base = orv::url::parse(str(test, "base"));
      ASSERT_TRUE(parsed_base.has_value()) << "base of " << json::serialize(item);
      base = std::move(*parsed_base);
    }
    const auto url = orv::url::parse(input, base ? &*base : nullptr);
    const auto* failure = test.if_contains("failure");
    if (failure && failure->is_bool() && failure->as_bool()) {
      EXPECT_FALSE(url.has_value()) << json::serialize(item) << "\n  parsed as " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << json::serialize(item) << "\n  failed: " << orv::url::error_text(url.error());
      continue;
    }
    const std::string diff = compare(*url, test);
    EXPECT_TRUE(diff.empty()) << json::serialize(item) << "\n" << diff;
  }
  EXPECT_GT(cases, 800);
}

// Hosts as the URL parser sees them in "https://<host>/x".
struct TableChange {
  std::string_view input;
  std::string_view why;
};
constexpr TableChange newer_unicode_tables[] = {
    {"look\u180Eout.net", "U+180E became ignored"},
    {"look\u206Bout.net", "U+206B became ignored"},
    {"\u04C0.com", "U+04C0 became mapped to U+04CF"},
    {"\u2183.com", "U+2183 became mapped to U+2184"},
    {"\U0002F868.com", "U+2F868 maps to U+36FC, which became valid"},
    {"\u1E9E.com", "U+1E9E became mapped to U+00DF instead of \"ss\""},
    {"\u1E9E.foo.com", "U+1E9E became mapped to U+00DF instead of \"ss\""},
};

TEST(UrlConformance, MapsEveryHostOfTheIdnaData) {
  const auto data = load("toascii.json");
  if (!data) GTEST_SKIP() << "no conformance data at " << ORV_URL_TEST_DATA;
  int cases = 0;
  for (const auto& item : data->as_array()) {
    if (!item.is_object()) continue;
    const auto& test = item.as_object();
    const std::string input = str(test, "input");
    if (std::ranges::any_of(newer_unicode_tables, [&](const TableChange& t) { return t.input == input; })) continue;
    ++cases;
    const auto url = orv::url::parse("https://" + input + "/x");
    if (test.at("output").is_null()) {
      EXPECT_FALSE(url.has_value()) << json::serialize(item) << "\n  parsed as " << url->href();
      continue;
    }
    const std::string want = str(test, "output");
    if (!url) {
      ADD_FAILURE() << json::serialize(item) << "\n  failed: " << orv::url::error_text(url.error());
      continue;
    }
    EXPECT_EQ(url->host(), want) << json::serialize(item);
    EXPECT_EQ(url->hostname(), want) << json::serialize(item);
    EXPECT_EQ(url->pathname(), "/x");
    EXPECT_EQ(url->href(), "https://" + want + "/x");
  }
  EXPECT_GE(cases, 75);
}

}  // namespace
