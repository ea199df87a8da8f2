// Version texts as the service and the updater send them: "0.2.2",
// "v0.3.0-beta.2+build7". Precedence follows Semantic Versioning 2.0.0, except
// that only identifiers of 1 to 9 digits count as numbers.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orv::update {

struct VersionNumber {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::optional<std::string> pre_release;  // never empty
  friend bool operator==(const VersionNumber&, const VersionNumber&) = default;
};

// Trims white space, drops one leading "v" (else one "V") and everything from
// the first "+", splits off the pre-release at the first "-"; the core must be
// exactly three parts of 1 to 9 ASCII digits. None when malformed.
std::optional<VersionNumber> version_parse(std::string_view text);

std::strong_ordering compare_versions(const VersionNumber& a, const VersionNumber& b);

// Accepted (an empty result) or the refusal's message.
std::expected<void, std::string> check_offered_version(std::string_view installed,
                                                       const std::optional<std::string>& min_version,
                                                       std::string_view offered);

// The text without its leading run of "v" and "V" characters.
std::string_view strip_version_prefix(std::string_view text) noexcept;

}  // namespace orv::update
