// The person's hand-written provider settings, "desktop-providers.json":
// program paths for agents, extra Agent Client Protocol agents and other
// addresses for the local model servers. Read once at start, never written.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-providers/core/error.hpp"

namespace orv {

inline constexpr std::string_view app_folder_name = "ai.orvesta.desktop";
inline constexpr std::string_view settings_file_name = "desktop-providers.json";

// One declared Agent Client Protocol agent.
struct CustomAcp {
  std::string id;
  std::string title;
  std::string command;  // an absolute path
  std::vector<std::string> args;
  friend bool operator==(const CustomAcp&, const CustomAcp&) = default;
};

struct Settings {
  std::map<std::string, std::string> binaries;         // provider id -> program path
  std::vector<CustomAcp> acp_agents;
  std::map<std::string, std::string> local_endpoints;  // provider id -> loopback address
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Parses the file's text and applies the settings rules in their order. The
// first failure gives its message (all `InvalidRequest`); a text that does not
// parse gives "the desktop settings file is malformed".
Result<Settings> parse_settings(std::string_view text);

// Reads and checks the file. A missing or unreadable file gives the malformed error.
Result<Settings> read_settings_file(const std::filesystem::path& path);

// The start-up read: any failure gives empty settings. A file that is there
// but ignored (not a regular file, over 1 MiB, malformed, against a rule)
// gets one line on standard error naming it and the reason.
Settings load_settings(const std::filesystem::path& path);

// The application's configuration folder: $XDG_CONFIG_HOME/ai.orvesta.desktop,
// or $HOME/.config/ai.orvesta.desktop when XDG_CONFIG_HOME is unset, empty or
// relative. Takes the two variables' values so that callers and tests pass
// their own environment; fails with `Unavailable` when neither gives an
// absolute folder.
Result<std::filesystem::path> config_folder(std::optional<std::string_view> xdg_config_home,
                                            std::optional<std::string_view> home);
// The same from the process environment.
Result<std::filesystem::path> config_folder();

}  // namespace orv
