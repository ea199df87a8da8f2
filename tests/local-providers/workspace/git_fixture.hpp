// Real git repositories for the folder view tests, and the open folder that
// runs git through this build's own sandbox launcher.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "local-providers/workspace/registry.hpp"
#include "tests/local-providers/workspace/temp_folder.hpp"

namespace orv::workspace::testing {

inline OpenFolder open_folder_at(const std::filesystem::path& root, bool confined = true) {
  OpenFolder folder;
  folder.id = 1;
  folder.name = root.filename().string();
  folder.root = root;
  folder.picked = root;
  folder.sandbox = confined ? host::SandboxKind::app_container(ORV_DESKTOP_EXE) : host::SandboxKind::none();
  return folder;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Runs a shell command in `dir` with a fixed identity and no user or system
// configuration; fails the test when it fails.
inline void sh(const std::filesystem::path& dir, const std::string& command) {
  const std::string full = "cd " + quoted(dir) +
                           " && env GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=t "
                           "GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t sh -c '" +
                           command + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << command;
}

inline void git_init(const std::filesystem::path& dir) { sh(dir, "git init -q -b main ."); }
inline void git_commit_all(const std::filesystem::path& dir) { sh(dir, "git add -A && git commit -qm c"); }

}  // namespace orv::workspace::testing
