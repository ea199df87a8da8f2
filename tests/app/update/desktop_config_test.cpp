/*
 * Checks the decision logic of the desktop config on plain text, with no server. A record is
 * parsed first, then decide_from_record compares the minimum for one platform with the running
 * version and picks a download address. A record that breaks the format yields no config at all,
 * whereas a version that cannot be read inside a good record yields "not required". The address
 * rules and the user agent text are also tested directly.
 */
#include "app/update/desktop_config.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orv::update {
namespace {

constexpr std::string_view kHost = "downloads.example.com";

// The extra text lands just before the closing brace, so it has to start with a comma. With no
// extra text the record holds the four version keys and no download addresses.
std::string record(std::string_view windows_min, std::string_view extra = {}) {
  std::string text = R"({"min_version_macos":"0.1.0","recommended_version_macos":"0.1.0",)";
  text += R"("min_version_windows":")" + std::string(windows_min) + R"(","recommended_version_windows":"0.9.0")";
  text += extra;
  text += "}";
  return text;
}

TEST(DesktopConfigRecord, ReadsTheKeys) {
  // The unknown key "other" with a nested value is skipped without harm to the record.
  auto config = parse_desktop_config(
      record("0.3.0", R"(,"download_url_windows":"https://x/desktop/w","download_url_macos":"m","other":[1,{}])"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->min_version_windows, "0.3.0");
  EXPECT_EQ(config->recommended_version_windows, "0.9.0");
  EXPECT_EQ(config->download_url_windows, "https://x/desktop/w");
  EXPECT_EQ(config->download_url_macos, "m");

  // Trailing line ends are allowed, and a missing address reads as an empty string, which later
  // leads to the default address.
  auto without_urls = parse_desktop_config(record("0.3.0") + "\r\n");
  ASSERT_TRUE(without_urls);
  EXPECT_EQ(without_urls->download_url_windows, "");
}

TEST(DesktopConfigRecord, RefusesInvalidRecords) {
  // Each of these fails for its form: a missing version key, a value that is not a string, a
  // repeated key, text after the object, a top level that is no object, or broken JSON. An address
  // key may be absent but not null.
  const std::vector<std::string> invalid = {
      R"({"recommended_version_macos":"1","min_version_windows":"1","recommended_version_windows":"1"})",
      record("0.3.0", R"(,"download_url_windows":null)"),
      record("0.3.0", R"(,"download_url_windows":5)"),
      R"({"min_version_macos":1,"recommended_version_macos":"1","min_version_windows":"1","recommended_version_windows":"1"})",
      record("0.3.0", R"(,"min_version_windows":"0.4.0")"),
      record("0.3.0", R"(,"x":1,"x":2)"),  // a repeated unknown key too
      record("0.3.0") + "{}",
      record("0.3.0") + " x",
      "[]",
      "",
      R"({"min_version_macos":"0.1.0",})",
  };
  for (const auto& text : invalid) EXPECT_FALSE(parse_desktop_config(text)) << text;
}

TEST(DecideFromRecord, ComparesThisPlatformsMinimum) {
  struct Row {
    std::string windows_min;
    const char* running;
    bool required;
  };
  // A leading V is accepted, and a release ranks above its own beta. Beta numbers compare as
  // numbers, so beta.2 is below beta.10, where a text comparison would say the opposite. From
  // "0.3" to the empty string the minimum is no readable version and requires nothing, and neither
  // does an unreadable running version.
  const std::vector<Row> rows = {
      {"V0.3.0", "0.2.2", true},
      {"0.2.2", "0.2.2-beta.1", true},
      {"0.2.2-beta.2", "0.2.2-beta.10", false},
      {"0.2.2", "0.2.2", false},
      {"0.3", "0.2.2", false},
      {"0.3.0.1", "0.2.2", false},
      {"0.3.x", "0.2.2", false},
      {"0.3.1234567890", "0.2.2", false},
      {"", "0.2.2", false},
      {"0.3.0", "not-a-version", false},
  };
  for (const Row& row : rows) {
    auto config = parse_desktop_config(record(row.windows_min));
    ASSERT_TRUE(config) << row.windows_min;
    const auto decision = decide_from_record(*config, Platform::Windows, row.running, kHost);
    EXPECT_EQ(decision.required, row.required) << row.windows_min << " vs " << row.running;
    if (row.required) {
      EXPECT_EQ(decision.min_version, row.windows_min);  // exactly as sent
      EXPECT_EQ(decision.download_url, "https://downloads.example.com/desktop/");
    }
  }
}

TEST(DecideFromRecord, EachPlatformReadsItsOwnKeys) {
  // The recommended versions are "x", which is no version, and the decisions still hold: only the
  // minimum is compared.
  auto config = parse_desktop_config(
      R"({"min_version_macos":"2.0.0","recommended_version_macos":"x","min_version_windows":"0.1.0",)"
      R"("recommended_version_windows":"x","download_url_macos":" https://downloads.example.com/desktop/mac.dmg "})");
  ASSERT_TRUE(config);
  // The record's address has a space at both ends, and the decision carries it trimmed.
  EXPECT_EQ(decide_from_record(*config, Platform::MacOs, "1.0.0", kHost),
            (ConfigDecision{true, "2.0.0", "https://downloads.example.com/desktop/mac.dmg"}));
  EXPECT_FALSE(decide_from_record(*config, Platform::Windows, "1.0.0", kHost).required);
  // A Linux build has no keys of its own: never required by the record.
  EXPECT_FALSE(decide_from_record(*config, Platform::Linux, "0.0.1", kHost).required);
}

TEST(ChooseDownloadUrl, OffersOnlyTheDownloadsSite) {
  const std::string fallback = "https://downloads.example.com/desktop/";
  struct Row {
    std::string text;
    std::string want;
  };
  // An accepted address comes back normalized: the host in lower case, "a/../b" reduced to "b",
  // port 443 removed. Scheme, host, port, user part and the /desktop/ prefix must all fit, so
  // "/desktop" without its final slash gets the fallback, as does a longer host that merely begins
  // with the right name.
  const std::vector<Row> rows = {
      {"  https://downloads.example.com/desktop/orvesta-0.3.0.exe\t", "https://downloads.example.com/desktop/orvesta-0.3.0.exe"},
      {"https://DOWNLOADS.example.com/desktop/a/../b?x=1", "https://downloads.example.com/desktop/b?x=1"},
      {"https://downloads.example.com:8443/desktop/a", fallback},
      {"https://downloads.example.com:443/desktop/a", "https://downloads.example.com/desktop/a"},  // the default port is no port
      {"http://downloads.example.com/desktop/a", fallback},
      {"https://downloads.example.com/other/a", fallback},
      {"https://downloads.example.com/desktop", fallback},
      {"https://user@downloads.example.com/desktop/a", fallback},
      {"https://evil.example.com/desktop/a", fallback},
      {"https://downloads.example.com.evil.com/desktop/a", fallback},
      {"", fallback},
      {"   ", fallback},
      {"not a url", fallback},
      {"https://downloads.example.com/desktop/" + std::string(2048, 'a'), fallback},
  };
  for (const Row& row : rows) EXPECT_EQ(choose_download_url(row.text, kHost), row.want) << row.text;
  // The prefix is 38 characters, so 2010 more make exactly 2048, which is still accepted. The last
  // row above has 38 + 2048 = 2086 and is refused.
  const std::string longest = "https://downloads.example.com/desktop/" + std::string(2048 - 38, 'a');
  ASSERT_EQ(longest.size(), 2048u);
  EXPECT_EQ(choose_download_url(longest, kHost), longest);
}

TEST(UserAgent, NamesThePlatform) {
  EXPECT_EQ(user_agent("0.2.2", Platform::Windows), "Orvesta-Desktop/0.2.2 Windows");
  EXPECT_EQ(user_agent("0.2.2", Platform::MacOs), "Orvesta-Desktop/0.2.2 macOS");
  // Without a platform argument the build's own platform is named, so this line holds on a Linux
  // build.
  EXPECT_EQ(user_agent("0.2.2"), "Orvesta-Desktop/0.2.2 Linux");
}

}  // namespace
}  // namespace orv::update
