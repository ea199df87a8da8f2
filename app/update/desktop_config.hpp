// The service's desktop configuration record ("/desktop/config" on the chat
// site), the platform whose keys it is read with, and the download addresses
// the application may offer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local-providers/url/url.hpp"

namespace orv::update {

enum class Platform : std::uint8_t { MacOs = 0, Windows = 1, Linux = 2 };

// "macOS", "Windows", "Linux".
std::string_view platform_name(Platform platform) noexcept;

// The operating system this build targets.
inline constexpr Platform kBuildPlatform = Platform::Linux;

// "Orvesta-Desktop/<version> <platform name>".
std::string user_agent(std::string_view version, Platform platform = kBuildPlatform);

struct DesktopConfig {
  std::string min_version_macos;
  std::string recommended_version_macos;
  std::string min_version_windows;
  std::string recommended_version_windows;
  std::string download_url_macos;    // empty when absent
  std::string download_url_windows;  // empty when absent
  friend bool operator==(const DesktopConfig&, const DesktopConfig&) = default;
};

// The record, or none when it is not one: malformed JSON, not an object, a
// repeated key, a missing required key, a known key of another type, or
// anything after the object. Unknown keys are ignored.
std::optional<DesktopConfig> parse_desktop_config(std::string_view body);

// "https://<downloads host>/desktop/".
std::string default_download_url(std::string_view downloads_host);

// https, no user data, no explicit port, exactly the downloads host, and a
// path under "/desktop/".
bool check_download_url(const url::Url& address, std::string_view downloads_host) noexcept;

// The trimmed text in its normalised form when it is 1 to 2048 bytes, parses
// and passes `check_download_url`; otherwise the default download URL.
std::string choose_download_url(std::string_view text, std::string_view downloads_host);

// What a record says for one platform and one running version.
struct ConfigDecision {
  bool required = false;
  std::optional<std::string> min_version;  // as sent, when required
  std::string download_url;                // chosen, when required
  friend bool operator==(const ConfigDecision&, const ConfigDecision&) = default;
};

// Required when both versions parse and the running one is below this
// platform's minimum. A Linux build has no keys in the record and is never
// required to update by it.
ConfigDecision decide_from_record(const DesktopConfig& config, Platform platform, std::string_view running_version,
                                  std::string_view downloads_host);

}  // namespace orv::update
