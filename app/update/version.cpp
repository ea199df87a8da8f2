/*
 * Turns version texts into numbers, orders them and decides whether an offered update may replace
 * the installed version. check_offered_version parses with version_parse and ranks with
 * compare_versions, which looks at pre-release identifiers once the three numbers are equal. A
 * text that does not parse refuses the offer, so malformed input never counts as an upgrade.
 */
#include "app/update/version.hpp"

#include <algorithm>
#include <vector>

#include "local-providers/core/utf8.hpp"

namespace orv::update {
namespace {

bool is_digits(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 1 to 9 ASCII digits: a number that always fits 32 bits.
bool is_short_number(std::string_view text) noexcept { return !text.empty() && text.size() <= 9 && is_digits(text); }

// Needs text that passed is_short_number, as neither digits nor overflow are checked here. "025"
// goes 0, 2, 25, so leading zeros are accepted.
std::uint32_t to_number(std::string_view digits) noexcept {
  std::uint32_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  return value;
}

// Keeps empty parts and gives at least one: "1..2" becomes "1", "" and "2". The parts are views
// and must not outlive the text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Short numbers compare by value, so "2" is below "11". A number ranks below a word, and a run of
// 10 or more digits is treated as a word.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_number = is_short_number(a);
  const bool b_number = is_short_number(b);
  if (a_number && b_number) return to_number(a) <=> to_number(b);
  if (a_number) return std::strong_ordering::less;
  if (b_number) return std::strong_ordering::greater;
  const int order = a.compare(b);  // bytewise; a proper prefix is less
  return order < 0 ? std::strong_ordering::less : order > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

std::optional<VersionNumber> version_parse(std::string_view text) {
  if (!utf8::is_valid(text)) return std::nullopt;
  text = utf8::trim_white_space(text);
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  // Cut before the search for "-", so the dash in "1.0.0+a-b" does not start a pre-release.
  text = text.substr(0, text.find('+'));
  std::optional<std::string> pre_release;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    // Refusing "1.0.0-" here keeps a present pre_release from being empty.
    if (dash + 1 == text.size()) return std::nullopt;
    pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  const auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  for (auto part : parts) {
    if (!is_short_number(part)) return std::nullopt;
  }
  return VersionNumber{to_number(parts[0]), to_number(parts[1]), to_number(parts[2]), std::move(pre_release)};
}

// Can give equal where operator== does not: "1.0.0-beta.01" and "1.0.0-beta.1" tie because 01 and
// 1 are the same number.
std::strong_ordering compare_versions(const VersionNumber& a, const VersionNumber& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (!a.pre_release || !b.pre_release) {
    // A version without pre-release ranks above one with.
    return static_cast<bool>(b.pre_release) <=> static_cast<bool>(a.pre_release);
  }
  const auto left = split(*a.pre_release, '.');
  const auto right = split(*b.pre_release, '.');
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifiers(left[i], right[i]); c != 0) return c;
  }
  // All shared identifiers tied, so the longer list wins: "beta" is below "beta.2".
  return left.size() <=> right.size();
}

std::expected<void, std::string> check_offered_version(std::string_view installed,
                                                       const std::optional<std::string>& min_version,
                                                       std::string_view offered) {
  const auto offered_number = version_parse(offered);
  if (!offered_number) return std::unexpected(std::string("offered update version is malformed"));
  const auto installed_number = version_parse(installed);
  if (!installed_number || compare_versions(*offered_number, *installed_number) != std::strong_ordering::greater) {
    return std::unexpected("refusing non-upgrade " + std::string(offered) + " over installed " + std::string(installed));
  }
  if (min_version) {
    const auto minimum = version_parse(*min_version);
    // An offer equal to the minimum passes, and an unreadable minimum refuses it.
    if (!minimum || compare_versions(*offered_number, *minimum) == std::strong_ordering::less) {
      return std::unexpected("offered update " + std::string(offered) + " is still below required minimum " +
                             *min_version);
    }
  }
  return {};
}

// Looser than version_parse, which drops one letter and so refuses "vv1.2.0"; here it becomes
// "1.2.0".
std::string_view strip_version_prefix(std::string_view text) noexcept {
  const auto start = text.find_first_not_of("vV");
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

}  // namespace orv::update
