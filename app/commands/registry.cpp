/*
 * Keeps the commands and their argument lists as constant data, so listing and lookup read one
 * table that needs no locking. An argument's position in its list is the index by which the
 * command bodies fetch it, so reordering a list means changing the body that reads it.
 */
#include "app/commands/registry.hpp"

#include <array>

#include "app/browser/panel_rules.hpp"

namespace orv::commands {

namespace {

using enum ArgType;

// The panel's own reader serves as the test and its result is dropped, so the form accepted here
// is the one it can read.
bool is_bounds(const json::Value& v) { return browser::read_bounds(v).has_value(); }
bool is_panel_control(const json::Value& v) { return browser::read_control(v).has_value(); }

constexpr ArgSpec kZoom[] = {{"zoom", Bool}};
constexpr ArgSpec kNotification[] = {{"title", Text}, {"body", Text}};
// Shared by four commands; a change made for one of them changes the arguments of all four.
constexpr ArgSpec kProviderId[] = {{"providerId", Text}};
constexpr ArgSpec kSaveKey[] = {{"providerId", Text}, {"key", Text}};
constexpr ArgSpec kProxyUrl[] = {{"url", OptionalText}};
constexpr ArgSpec kDefaultModel[] = {{"providerId", Text}, {"model", OptionalText}};
constexpr ArgSpec kCustomServer[] = {{"title", Text}, {"baseUrl", Text}, {"key", OptionalText}};
constexpr ArgSpec kAccountProfile[] = {{"providerId", Text}, {"name", Text}};
constexpr ArgSpec kId[] = {{"id", U32}};
constexpr ArgSpec kFolderPath[] = {{"id", U32}, {"path", Text}};
constexpr ArgSpec kFolderSearch[] = {{"id", U32}, {"query", Text}, {"mode", Text}};
constexpr ArgSpec kFolderDiff[] = {{"id", U32}, {"path", OptionalText}};
constexpr ArgSpec kGrant[] = {{"id", U32}, {"mode", Text}, {"events", Channel}};
constexpr ArgSpec kTerminalOpen[] = {{"rows", U16}, {"cols", U16}, {"output", Channel}};
// `workspace` at index 0 moves rows and cols to 1 and 2, while in `kTerminalOpen` they are 0 and
// 1.
constexpr ArgSpec kTerminalOpenWorkspace[] = {{"workspace", U32}, {"rows", U16}, {"cols", U16}, {"output", Channel}};
constexpr ArgSpec kTerminalRun[] = {{"of", U32}, {"command", Text}, {"rows", U16}, {"cols", U16}, {"output", Channel}};
constexpr ArgSpec kTerminalWrite[] = {{"id", U32}, {"data", Text}};
constexpr ArgSpec kTerminalResize[] = {{"id", U32}, {"rows", U16}, {"cols", U16}};
constexpr ArgSpec kEvents[] = {{"events", Channel}};
// Has no form check, so `local_browser_control` gets the value as it came. The panel's control
// below is tested before its body sees it.
constexpr ArgSpec kControl[] = {{"control", Value}};
constexpr ArgSpec kBrowserOpen[] = {{"url", Text}, {"bounds", Value, is_bounds}, {"events", Channel}};
constexpr ArgSpec kPanelControl[] = {{"control", Value, is_panel_control}};

constexpr std::span<const ArgSpec> kNone{};

// The array length is `kCommandCount`: one entry too many does not compile, but one too few leaves
// an entry with an empty name at the end. Change the count together with the table.
constexpr std::array<CommandSpec, kCommandCount> kTable{{
    {"start_dragging", kZoom},
    {"window_frame", kNone},
    {"show_notification", kNotification},
    {"list_local_providers", kNone},
    {"probe_provider", kProviderId},
    {"start_provider_login", kProviderId},
    {"save_byok_key", kSaveKey},
    {"delete_byok_key", kProviderId},
    {"proxy_setting", kNone},
    {"save_proxy_setting", kProxyUrl},
    {"save_default_model", kDefaultModel},
    {"add_custom_server", kCustomServer},
    {"add_account_profile", kAccountProfile},
    {"remove_added_provider", kProviderId},
    {"device_status", kNone},
    {"start_device_pairing", kNone},
    {"workspace_open", kNone},
    {"workspace_close", kId},
    {"workspace_list", kFolderPath},
    {"workspace_read", kFolderPath},
    {"workspace_search", kFolderSearch},
    {"workspace_diff", kFolderDiff},
    {"workspace_reveal", kFolderPath},
    {"workspace_agent_grant", kGrant},
    {"workspace_agent_revoke", kId},
    {"terminal_open", kTerminalOpen},
    {"terminal_open_workspace", kTerminalOpenWorkspace},
    {"terminal_run", kTerminalRun},
    {"terminal_write", kTerminalWrite},
    {"terminal_resize", kTerminalResize},
    {"terminal_close", kId},
    {"local_browser_start", kEvents},
    {"local_browser_control", kControl},
    {"browser_open", kBrowserOpen},
    {"browser_control", kPanelControl},
}};

}  // namespace

std::span<const CommandSpec> command_table() noexcept { return kTable; }

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& spec : kTable) names.emplace_back(spec.name);
  return names;
}

const CommandSpec* find_command(std::string_view name) noexcept {
  // The limits follow from the table: "window_frame" has 12 bytes and "terminal_open_workspace"
  // has 23. A longer or shorter new name would be listed but not found here until the limits are
  // widened.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const auto& spec : kTable) {
    // The pointer goes into the static table, so it stays valid and the caller does not own it.
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace orv::commands
