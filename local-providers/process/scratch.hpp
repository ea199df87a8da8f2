// Scratch folders: a fresh, empty folder for each confined run, removed when
// dropped unless a check just before the removal finds a reason to keep it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "local-providers/core/error.hpp"

namespace orv::process {

// Roots joined to the per-user temporary folder.
inline constexpr std::string_view kTurnsScratchRoot = "orvesta-desktop-turns";
inline constexpr std::string_view kAgentScratchRoot = "orvesta-desktop-agent";
inline constexpr std::string_view kTerminalsScratchRoot = "orvesta-desktop-terminals";
inline constexpr std::string_view kWorkspacesScratchRoot = "orvesta-desktop-workspaces";
inline constexpr std::string_view kScratchNamePrefix = "orvesta-turn-";

// The per-user temporary folder: "orvesta-desktop-<uid>" in $TMPDIR (when
// absolute) or /tmp, created 0700 and checked on every call: a folder, not a
// link, owned by this user and closed to everybody else (a shared /tmp lets
// anyone create names there first). Fails with kind Sandbox
// "the temporary folder is not safe to use".
Result<std::filesystem::path> user_temp_folder();
// Where that folder is, without making or checking it.
std::filesystem::path user_temp_folder_path();
// The same check of a given base folder (for tests and other bases).
Result<std::filesystem::path> user_temp_folder_in(const std::filesystem::path& base);
// The same check of the folder itself (made 0700 when missing).
Result<std::filesystem::path> check_user_temp_folder(const std::filesystem::path& folder);

struct ScratchLimits {
  std::uint32_t attempts = 65536;
  std::size_t max_entries = 10000;  // one more keeps the folder
  std::size_t max_depth = 64;       // a folder at this depth holding a folder keeps it
};

class ScratchDir {
 public:
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ~ScratchDir();

  // The canonical path: the one handed to programs, grants and variables.
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  friend Result<ScratchDir> create_scratch_dir(const std::filesystem::path& root, ScratchLimits limits);
  friend std::optional<std::filesystem::path> scratch_dir_check_before_removal(ScratchDir& dir);
  ScratchDir() = default;
  void drop() noexcept;

  std::filesystem::path path_;
  std::filesystem::path created_;  // root joined with the name, as made
  bool armed_ = false;
  ScratchLimits limits_;
};

Result<ScratchDir> create_scratch_dir(const std::filesystem::path& root, ScratchLimits limits = {});

// Gives the canonical path when the folder is kept (then nothing removes it),
// none when it will be removed or is already gone. Every doubt keeps it.
std::optional<std::filesystem::path> scratch_dir_check_before_removal(ScratchDir& dir);

// Removes a folder tree without ever following a link: links inside are
// removed as links. Failures are ignored.
void remove_tree_no_follow(const std::filesystem::path& path) noexcept;

}  // namespace orv::process
