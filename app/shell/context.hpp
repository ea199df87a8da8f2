// The generated application context: the fixed description of the
// application that the framework needs before anything runs. Everything in it
// is a constant of this build; nothing is read from disk, the network or the
// environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "app/commands/permissions.hpp"
#include "local-providers/core/error.hpp"

namespace orv::shell {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const SemVer&, const SemVer&) = default;
};
// "MAJOR.MINOR.PATCH" in decimal without leading zeros.
Result<SemVer> parse_semver(std::string_view text);

struct AppConfig {
  std::string product_name;
  std::string identifier;
  std::vector<std::string> windows;       // none: the window `main` is built in code
  std::vector<std::string> capabilities;  // references to capabilities by identifier
  std::vector<std::string> bundle_icons;
  boost::json::object plugins;            // exactly "deep-link" and "updater"
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  // On Linux the executable carries no icon resource: there is no default
  // window icon.
  std::optional<std::vector<std::uint8_t>> default_window_icon_rgba;
  PackageInfo package;
  std::vector<std::string> assets;  // none: the application ships no web front end
  std::vector<commands::Permission> permissions;
  std::vector<commands::Capability> capabilities;
  commands::Authority authority;
};

// The chat site's address: "https://" followed by the chat host.
std::string chat_site_address();

// Builds the context (called once by the application start, on a thread of
// its own). Fails only on a defect: a constant that does not parse.
Result<AppContext> build_context();

}  // namespace orv::shell
