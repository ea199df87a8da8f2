// The git status of one open folder, shared by its listings and diffs for a
// short while: one git run serves them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orv::workspace {

struct GitStatusEntry {
  std::string path;  // as git prints it; a whole untracked folder ends with "/"
  char letter = 'M';
  bool secret = false;
  friend bool operator==(const GitStatusEntry&, const GitStatusEntry&) = default;
};
using GitStatusList = std::shared_ptr<const std::vector<GitStatusEntry>>;

// Held across the git run, so concurrent callers wait and share its result.
// Filled only by a successful run, never cleared.
struct GitStatusCache {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> at;
  GitStatusList list;
  std::uint64_t runs = 0;  // git runs started, for tests
};

}  // namespace orv::workspace
