// Running the installed git in an open folder, for the listing's status and
// the page's diff: only at the root of a plain repository, never with a
// configuration that includes other files, with every configured diff, merge
// and filter program switched off, in a cleared environment, confined by our
// own sandbox (read on the folder, read and write on a fresh scratch folder,
// no network), within a time bound and an output cap. Every refusal and
// failure gives nothing: the callers then show no git information.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-providers/workspace/registry.hpp"

namespace orv::workspace {

struct GitOutput {
  std::string stdout_bytes;  // at most the caller's limit
  bool success = false;      // git exited with 0
  bool truncated = false;    // git wrote more than the limit
};

// A (section, sub-section) pair of the repository's configuration whose
// programs are switched off: section "diff", "merge" or "filter".
struct DriverSection {
  std::string section;
  std::string subsection;
  friend bool operator==(const DriverSection&, const DriverSection&) = default;
};

inline constexpr std::size_t kMaxDriverSections = 64;
inline constexpr std::size_t kMaxGitConfigBytes = 262144;

// The driver sections of a configuration text in the order met, or none when
// the text has an include or includeIf section, a sub-section holding "=",
// NUL, CR or LF, or more than 64 distinct driver sections.
std::optional<std::vector<DriverSection>> scan_git_config(std::string_view text);

// The "-c" switches that come before the caller's arguments: the fixed ones,
// then those that switch off each driver section's programs.
std::vector<std::string> git_switches(const std::vector<DriverSection>& drivers);

struct GitProgram {
  std::filesystem::path program;
  std::filesystem::path exec_path;  // its git-core folder
};

struct GitRunnerOptions {
  std::vector<GitProgram> programs = {{"/usr/bin/git", "/usr/lib/git-core"},
                                      {"/usr/local/bin/git", "/usr/local/libexec/git-core"}};
  std::chrono::milliseconds bound = std::chrono::seconds(2);
  // Where the run's scratch folder is made; empty: the per-user temporary
  // folder's workspaces root.
  std::filesystem::path scratch_root;
};

// Blocking: up to the bound plus the clean-up. Nothing when the folder's
// confinement is not our sandbox.
std::optional<GitOutput> run_git(const OpenFolder& folder, const std::vector<std::string>& arguments, std::size_t limit,
                                 const GitRunnerOptions& options = {});

}  // namespace orv::workspace
