// Confined shells (terminals and the assistant's commands) and the small
// sandbox functions that the workspace features and provider starts share.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-providers/core/error.hpp"
#include "local-providers/process/records.hpp"

namespace orv::host {

enum class ShellMode : std::uint8_t { Terminal = 0, Agent = 1 };
std::string_view shell_mode_text(ShellMode mode) noexcept;  // "terminal", "agent"

struct ShellLaunchRequest {
  std::filesystem::path folder;   // already accepted by check_terminal_sandbox_folder
  std::filesystem::path scratch;  // the run's scratch folder
  std::filesystem::path home;
  std::filesystem::path program;   // the shell, absolute
  std::filesystem::path launcher;  // this application's executable
  std::optional<std::string> command;
  ShellMode mode = ShellMode::Terminal;
};

inline constexpr std::string_view kContainerPrefix = "ai.orvesta.desktop.sandbox.";

// Folders that may never be a sandbox folder nor contain one (the private
// parts of the system and the scratch roots), besides the home rules.
struct RefusedFolders {
  std::vector<std::filesystem::path> containing;  // refused when the folder is one of them or contains one
  std::vector<std::filesystem::path> enclosing;   // refused when the folder lies inside one of them
};
// /tmp, /var/tmp, /run, $XDG_RUNTIME_DIR, /dev, /proc, /sys and the per-user
// temporary folder with its scratch roots; folders inside /run,
// $XDG_RUNTIME_DIR, /dev, /proc and /sys are refused as well.
RefusedFolders linux_refused_folders();

// The folder's canonical path, or Sandbox "this folder cannot be the terminal's sandbox".
Result<std::filesystem::path> check_terminal_sandbox_folder(const std::filesystem::path& folder,
                                                            const std::filesystem::path& home);
Result<std::filesystem::path> check_terminal_sandbox_folder(const std::filesystem::path& folder,
                                                            const std::filesystem::path& home,
                                                            const RefusedFolders& refused);

// Sandbox "the terminal's folder cannot be confined safely", or the launch_text error.
Result<process::Grant> terminal_folder_grant(const std::filesystem::path& home, const std::filesystem::path& folder,
                                             bool write);

// Terminal: the shell alone, console and network. Agent: "-c" and the
// command as one argument, neither console nor network.
Result<process::ContainerLaunch> build_shell_launch(const ShellLaunchRequest& request);

// "ai.orvesta.desktop.sandbox." and 32 hex digits of SHA-256 over the
// lower-cased parts joined by line feeds.
std::string sandbox_container_name(const std::vector<std::string>& parts);
std::string sandbox_container_name(const std::vector<std::filesystem::path>& parts);

bool is_plain_absolute_path(const std::filesystem::path& path);

// The folders a confined program needs to read to run `binary`: its folder
// when that lies in the home or outside the system folders that every
// confined program reads, and for a link (an npm bin entry, say) the tree of
// its target: the nearest node_modules folder above it, else its folder.
// Sandbox "a binary has no folder" for a path without one.
Result<std::vector<std::filesystem::path>> binary_read_folders(const std::filesystem::path& binary,
                                                               const std::filesystem::path& home);

// A program's path as a confined program finds it: its folder's links
// resolved (the view binds folders, not the links that lead to them), its own
// name kept (an npm bin entry stays the link it is).
std::filesystem::path program_in_view(const std::filesystem::path& program);

// The person's shell: $SHELL when it is an absolute executable file, else the
// account's login shell, else /bin/sh.
std::filesystem::path default_shell_program();

// ---- Seatbelt helpers of the macOS variant (pure functions) ----
Result<std::string> seatbelt_path_literal(const std::filesystem::path& path);
std::string_view exec_seatbelt_profile_head() noexcept;
std::vector<std::filesystem::path> seatbelt_path_ancestors(const std::array<std::filesystem::path, 4>& bases,
                                                           const std::array<std::filesystem::path, 2>& roots);

// ---- Environment names ----
bool exec_keeps_variable(std::string_view name);
bool env_name_eq(std::string_view a, std::string_view b);

}  // namespace orv::host
