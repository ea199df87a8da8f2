/*
 * Reads the desktop settings from JSON text and finds the folder the application keeps its
 * configuration in. Parsing has two stages: read_settings_record checks the shape and fills a
 * Settings, then check_settings applies the rules on paths, ids, addresses and lengths. A wrong
 * shape gives one general message, a broken rule its own. read_settings_file passes such failures
 * to its caller, while load_settings reports them and goes on with default settings. Nothing is
 * kept between calls.
 */
#include "local-providers/engine/settings.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "local-providers/core/json.hpp"
#include "local-providers/engine/settings_io.hpp"
#include "local-providers/engine/settings_json.hpp"
#include "local-providers/engine/settings_rules.hpp"

namespace orv {
namespace {

constexpr std::string_view malformed_message = "the desktop settings file is malformed";
constexpr std::string_view relative_binary_message = "binary paths in the desktop settings file must be absolute";
constexpr std::string_view acp_id_message = "ACP agent ids take 1 to 32 of a-z, 0-9 and -";
constexpr std::string_view local_endpoint_message = "local endpoints must be http://127.0.0.1 or http://localhost URLs";

constexpr std::string_view long_text_message = "texts in the desktop settings file take at most 4096 bytes";

constexpr std::size_t max_acp_id_length = 32;
// Every other text: a path, a title, an argument, a key, an address. PATH_MAX
// is ample for all of them.
constexpr std::size_t max_settings_text = 4096;

using json::FieldSpec;

// The order matters: read_settings_record takes the matched fields by position, 0 to 2. A field
// added in the middle shifts the ones after it.
constexpr std::array settings_fields = {
    FieldSpec{.name = "binaries", .has_default = true},
    FieldSpec{.name = "acp_agents", .has_default = true},
    FieldSpec{.name = "local_endpoints", .has_default = true},
};
// read_custom_acp relies on this order too: the first three match its `targets` one by one, and
// "args" is position 3.
constexpr std::array acp_fields = {
    FieldSpec{.name = "id"},
    FieldSpec{.name = "title"},
    FieldSpec{.name = "command"},
    FieldSpec{.name = "args", .has_default = true},
};

constexpr std::string_view not_text_map = "expected an object of texts";

std::expected<CustomAcp, json::ReadError> read_custom_acp(const json::Value& value) {
  auto fields = json::match_record(value, acp_fields, "CustomAcp");
  if (!fields) return std::unexpected(std::move(fields.error()));
  CustomAcp agent;
  // Must list the members in the order of acp_fields; swapping two would put one text into the
  // other's member without any error.
  std::string* const targets[] = {&agent.id, &agent.title, &agent.command};
  if (auto texts = settings_json::read_texts(*fields, targets); !texts) return std::unexpected(std::move(texts.error()));
  // A null pointer means "args" was left out, and the agent keeps its empty argument list.
  if (const auto* args = (*fields)[3]) {
    auto list = json::read_string_array(*args);
    if (!list) return std::unexpected(std::move(list.error()));
    agent.args = std::move(*list);
  }
  return agent;
}

// Stops at the first error, and the partly filled Settings is dropped with it. The detailed
// ReadError goes no further than parse_settings, which replaces it with the malformed message.
std::expected<Settings, json::ReadError> read_settings_record(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return std::unexpected(std::move(document.error()));
  auto fields = json::match_record(*document, settings_fields, "Settings");
  if (!fields) return std::unexpected(std::move(fields.error()));
  Settings settings;
  auto binaries = settings_json::read_text_map((*fields)[0], not_text_map);
  if (!binaries) return std::unexpected(std::move(binaries.error()));
  settings.binaries = std::move(*binaries);
  auto agents = settings_json::read_list<CustomAcp>((*fields)[1], "acp_agents must be an array", read_custom_acp);
  if (!agents) return std::unexpected(std::move(agents.error()));
  settings.acp_agents = std::move(*agents);
  auto endpoints = settings_json::read_text_map((*fields)[2], not_text_map);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  settings.local_endpoints = std::move(*endpoints);
  return settings;
}

// Looks at the text alone and does not touch the disk, so a path to a missing program passes. An
// empty text is not absolute and is refused.
bool is_absolute_path(std::string_view text) { return std::filesystem::path(text).is_absolute(); }

bool is_acp_id(std::string_view id) {
  return !id.empty() && id.size() <= max_acp_id_length &&
         std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The order of the checks decides which message is given when several rules are broken: a relative
// path is named before a bad id, and lengths come last. Empty maps and lists pass, so default
// settings are valid.
Result<void> check_settings(const Settings& settings) {
  auto invalid = [](std::string_view message) { return fail(EngineErrorKind::InvalidRequest, message); };
  if (!std::ranges::all_of(settings.binaries, [](const auto& pair) { return is_absolute_path(pair.second); })) {
    return invalid(relative_binary_message);
  }
  if (!std::ranges::all_of(settings.acp_agents, [](const auto& agent) { return is_absolute_path(agent.command); })) {
    return invalid(relative_binary_message);
  }
  if (!std::ranges::all_of(settings.acp_agents, [](const auto& agent) { return is_acp_id(agent.id); })) {
    return invalid(acp_id_message);
  }
  // Both halves of a pair are tested: the key must carry the "local:" prefix and the address must
  // be a loopback one. One bad pair refuses the whole file.
  if (!std::ranges::all_of(settings.local_endpoints, [](const auto& pair) {
        return pair.first.starts_with("local:") && is_loopback_http_url(pair.second);
      })) {
    return invalid(local_endpoint_message);
  }
  auto short_text = [](const std::string& text) { return text.size() <= max_settings_text; };
  auto short_pairs = [&](const std::map<std::string, std::string>& map) {
    return std::ranges::all_of(map, [&](const auto& pair) { return short_text(pair.first) && short_text(pair.second); });
  };
  // The id is left out because is_acp_id has already held it to 32 characters.
  auto short_agent = [&](const CustomAcp& agent) {
    return short_text(agent.title) && short_text(agent.command) && std::ranges::all_of(agent.args, short_text);
  };
  if (!short_pairs(settings.binaries) || !short_pairs(settings.local_endpoints) ||
      !std::ranges::all_of(settings.acp_agents, short_agent)) {
    return invalid(long_text_message);
  }
  return {};
}

// Unset, empty and relative values all count as absent, so config_folder moves on to its next
// choice and does not build a path that depends on the working directory.
std::optional<std::filesystem::path> absolute_folder(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path folder(*value);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

// The view points into the process environment and is valid only until that variable is changed.
// config_folder() uses it up within one expression.
std::optional<std::string_view> environment_value(const char* name) {
  const char* value = std::getenv(name);  // read once at start, before other threads write the environment
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

Result<Settings> parse_settings(std::string_view text) {
  auto settings = read_settings_record(text);
  if (!settings) return fail(EngineErrorKind::InvalidRequest, malformed_message);
  if (auto checked = check_settings(*settings); !checked) return std::unexpected(std::move(checked.error()));
  return std::move(*settings);
}

// For callers that must know the file is unusable: each refusal to read it, a missing file
// included, gives the same malformed message as bad JSON.
Result<Settings> read_settings_file(const std::filesystem::path& path) {
  auto text = read_own_file(path);
  if (!text) return fail(EngineErrorKind::InvalidRequest, malformed_message);
  return parse_settings(*text);
}

// Does not return an error, so a bad settings file does not stop the caller. The file counts as a
// whole: one relative binary path drops its agents and endpoints as well.
Settings load_settings(const std::filesystem::path& path) {
  auto text = read_own_file(path);
  if (!text) {
    // A missing file is the normal state before any settings are written, so it gives the defaults
    // without a report.
    if (text.error().why != FileRefusal::Why::Missing) report_ignored_file(path, text.error().reason);
    return {};
  }
  auto settings = parse_settings(*text);
  if (!settings) {
    report_ignored_file(path, settings.error().message);
    return {};
  }
  return std::move(*settings);
}

// Takes the two values as arguments, so the choice can be made without touching the environment.
// With "conf" and "/home/user" the first is relative and skipped, and the result is the
// application's folder under "/home/user/.config". The folder is only named here, not created.
Result<std::filesystem::path> config_folder(std::optional<std::string_view> xdg_config_home,
                                            std::optional<std::string_view> home) {
  if (auto folder = absolute_folder(xdg_config_home)) return *folder / app_folder_name;
  if (auto folder = absolute_folder(home)) return *folder / ".config" / app_folder_name;
  return fail(EngineErrorKind::Unavailable, "the application's configuration folder is unknown");
}

Result<std::filesystem::path> config_folder() {
  return config_folder(environment_value("XDG_CONFIG_HOME"), environment_value("HOME"));
}

}  // namespace orv
