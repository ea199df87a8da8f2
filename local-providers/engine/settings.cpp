#include "local-providers/engine/settings.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "local-providers/core/json.hpp"
#include "local-providers/engine/settings_io.hpp"
#include "local-providers/engine/settings_rules.hpp"

namespace orv {
namespace {

constexpr std::string_view malformed_message = "the desktop settings file is malformed";
constexpr std::string_view relative_binary_message = "binary paths in the desktop settings file must be absolute";
constexpr std::string_view acp_id_message = "ACP agent ids take 1 to 32 of a-z, 0-9 and -";
constexpr std::string_view local_endpoint_message = "local endpoints must be http://127.0.0.1 or http://localhost URLs";

constexpr std::size_t max_acp_id_length = 32;

using json::FieldSpec;

constexpr std::array settings_fields = {
    FieldSpec{.name = "binaries", .has_default = true},
    FieldSpec{.name = "acp_agents", .has_default = true},
    FieldSpec{.name = "local_endpoints", .has_default = true},
};
constexpr std::array acp_fields = {
    FieldSpec{.name = "id"},
    FieldSpec{.name = "title"},
    FieldSpec{.name = "command"},
    FieldSpec{.name = "args", .has_default = true},
};

// An object of text pairs; a repeated key keeps its later value.
std::expected<std::map<std::string, std::string>, json::ReadError> read_text_map(const json::Value* value) {
  std::map<std::string, std::string> map;
  if (value == nullptr) return map;
  const auto* members = json::object_members(*value);
  if (members == nullptr) return std::unexpected("expected an object of texts");
  for (const auto& member : *members) {
    auto text = json::read_string(member.value);
    if (!text) return std::unexpected(std::move(text.error()));
    map.insert_or_assign(member.key, std::move(*text));
  }
  return map;
}

std::expected<CustomAcp, json::ReadError> read_custom_acp(const json::Value& value) {
  auto fields = json::match_record(value, acp_fields, "CustomAcp");
  if (!fields) return std::unexpected(std::move(fields.error()));
  CustomAcp agent;
  std::string* const targets[] = {&agent.id, &agent.title, &agent.command};
  for (std::size_t slot = 0; slot < std::size(targets); ++slot) {
    auto text = json::read_string(*(*fields)[slot]);
    if (!text) return std::unexpected(std::move(text.error()));
    *targets[slot] = std::move(*text);
  }
  if (const auto* args = (*fields)[3]) {
    auto list = json::read_string_array(*args);
    if (!list) return std::unexpected(std::move(list.error()));
    agent.args = std::move(*list);
  }
  return agent;
}

std::expected<Settings, json::ReadError> read_settings_record(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return std::unexpected(std::move(document.error()));
  auto fields = json::match_record(*document, settings_fields, "Settings");
  if (!fields) return std::unexpected(std::move(fields.error()));
  Settings settings;
  auto binaries = read_text_map((*fields)[0]);
  if (!binaries) return std::unexpected(std::move(binaries.error()));
  settings.binaries = std::move(*binaries);
  if (const auto* agents = (*fields)[1]) {
    const auto* items = agents->as_array();
    if (items == nullptr) return std::unexpected("acp_agents must be an array");
    for (const auto& item : *items) {
      auto agent = read_custom_acp(item);
      if (!agent) return std::unexpected(std::move(agent.error()));
      settings.acp_agents.push_back(std::move(*agent));
    }
  }
  auto endpoints = read_text_map((*fields)[2]);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  settings.local_endpoints = std::move(*endpoints);
  return settings;
}

bool is_absolute_path(std::string_view text) { return std::filesystem::path(text).is_absolute(); }

bool is_acp_id(std::string_view id) {
  return !id.empty() && id.size() <= max_acp_id_length &&
         std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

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
  if (!std::ranges::all_of(settings.local_endpoints, [](const auto& pair) {
        return pair.first.starts_with("local:") && is_loopback_http_url(pair.second);
      })) {
    return invalid(local_endpoint_message);
  }
  return {};
}

std::optional<std::filesystem::path> absolute_folder(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path folder(*value);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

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

Result<Settings> read_settings_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return fail(EngineErrorKind::InvalidRequest, malformed_message);
  return parse_settings(*text);
}

Settings load_settings(const std::filesystem::path& path) {
  auto settings = read_settings_file(path);
  return settings ? std::move(*settings) : Settings{};
}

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
