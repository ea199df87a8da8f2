// Landlock, the kernel's unprivileged access control: a narrow layer that the
// contained runner uses to limit itself (and so every program it starts)
// before the program's exec.
#pragma once

#include <string>
#include <vector>

namespace orv::platform {

// The best Landlock ABI the running kernel offers; 0 when it has none or it is
// switched off.
int landlock_abi() noexcept;

// Whether the kernel's Landlock can refuse connect() on path-named UNIX
// sockets (then only write grants and the private temporary folders allow it).
bool landlock_governs_unix_sockets() noexcept;

enum class PathAccess {
  ReadExecute,  // read files, list folders, execute
  ReadWrite,    // everything, below the folder (with socket connects)
  Device,       // read, write and device ioctls on existing files, no creation
};

struct PathRule {
  std::string path;
  PathAccess access = PathAccess::ReadExecute;
};

struct LandlockPolicy {
  // Paths that do not exist are left out; every other path is reached only
  // through these rules.
  std::vector<PathRule> rules;
  // No TCP bind or connect at all (where the ABI can say so).
  bool deny_tcp = false;
  // Abstract UNIX sockets and signals limited to the sandbox's own domain
  // (where the ABI can say so).
  bool scope_ipc = true;
};

// Sets no-new-privileges and enforces the policy on the calling thread and
// everything it starts afterwards. Call while the process has one thread.
// Gives the ABI used, or -1 with errno set (the policy is then not in force).
int landlock_restrict_self(const LandlockPolicy& policy) noexcept;

}  // namespace orv::platform
