// The one table of commands drives the registry, the permissions, the
// capability, the authority's grants and the page API's list of names: they
// must all name the same 35 commands.
#include "app/commands/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/commands/permissions.hpp"
#include "local-providers/core/json.hpp"
#include "platform/webview/bridge.hpp"

namespace orv::commands {
namespace {

const std::set<std::string> kExpected = {
    "start_dragging", "window_frame", "show_notification", "list_local_providers", "probe_provider",
    "start_provider_login", "save_byok_key", "delete_byok_key", "proxy_setting", "save_proxy_setting",
    "save_default_model", "add_custom_server", "add_account_profile", "remove_added_provider", "device_status",
    "start_device_pairing", "workspace_open", "workspace_close", "workspace_list", "workspace_read",
    "workspace_search", "workspace_diff", "workspace_reveal", "workspace_agent_grant", "workspace_agent_revoke",
    "terminal_open", "terminal_open_workspace", "terminal_run", "terminal_write", "terminal_resize",
    "terminal_close", "local_browser_start", "local_browser_control", "browser_open", "browser_control"};

TEST(CommandTable, RegistryPermissionsCapabilityGrantsAndBridgeAgree) {
  std::set<std::string> registry;
  for (const auto& spec : command_table()) {
    EXPECT_TRUE(registry.insert(std::string(spec.name)).second) << spec.name << " twice";
    EXPECT_GE(spec.name.size(), kShortestName) << spec.name;
    EXPECT_LE(spec.name.size(), kLongestName) << spec.name;
    EXPECT_EQ(find_command(spec.name), &spec);
  }
  EXPECT_EQ(registry, kExpected);
  EXPECT_EQ(command_table().size(), kCommandCount);

  std::set<std::string> allowed, denied;
  const auto permissions = app_permissions();
  ASSERT_EQ(permissions.size(), 70u);
  EXPECT_TRUE(std::is_sorted(permissions.begin(), permissions.end(),
                             [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; }));
  for (const auto& p : permissions) {
    ASSERT_EQ(p.commands_allowed.size() + p.commands_denied.size(), 1u) << p.identifier;
    const std::string& command = p.commands_allowed.empty() ? p.commands_denied[0] : p.commands_allowed[0];
    const std::string_view prefix = p.commands_allowed.empty() ? "deny" : "allow";
    EXPECT_EQ(p.identifier, permission_identifier(prefix, command));
    (p.commands_allowed.empty() ? denied : allowed).insert(command);
  }
  EXPECT_EQ(allowed, kExpected);
  EXPECT_EQ(denied, kExpected);

  const Capability cap = chat_origin_capability("https://chat.example.com");
  std::set<std::string> granted_permissions(cap.permissions.begin(), cap.permissions.end());
  EXPECT_EQ(granted_permissions.size(), 35u);
  for (const auto& name : kExpected) EXPECT_TRUE(granted_permissions.contains(permission_identifier("allow", name))) << name;

  auto authority = Authority::for_chat_origin("https://chat.example.com");
  ASSERT_TRUE(authority.has_value());
  std::set<std::string> grants;
  for (const auto& g : authority->grants()) grants.insert(g.command);
  EXPECT_EQ(grants, kExpected);
  EXPECT_EQ(authority->grants().size(), 35u);

  // The page API lists the registry's names, in registry order.
  const std::string script = webview::bridge::page_world_script(command_names());
  const auto open = script.rfind("})([");
  ASSERT_NE(open, std::string::npos);
  const std::string list = script.substr(open + 3, script.rfind(");") - open - 3);
  auto parsed = json::parse_strict(list);
  ASSERT_TRUE(parsed.has_value()) << list;
  ASSERT_NE(parsed->as_array(), nullptr);
  std::vector<std::string> listed;
  for (const auto& v : *parsed->as_array()) listed.push_back(*v.as_string());
  EXPECT_EQ(listed, command_names());
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), kExpected);
}

TEST(CommandTable, PermissionIdentifiers) {
  EXPECT_EQ(permission_identifier("allow", "terminal_open_workspace"), "allow-terminal-open-workspace");
  EXPECT_EQ(permission_identifier("deny", "window_frame"), "deny-window-frame");
  const auto permissions = app_permissions();
  EXPECT_EQ(permissions.front().identifier, "allow-add-account-profile");
  EXPECT_EQ(permissions.back().identifier, "deny-workspace-search");
}

TEST(CommandTable, LookupIsExact) {
  for (std::string_view name : {"window_framee", "window_fram", "Window_frame", "window-frame", "", "plugin:window|start_dragging",
                                "window_frame ", "workspace_agent_grants", "terminal_open_workspacee"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace orv::commands
