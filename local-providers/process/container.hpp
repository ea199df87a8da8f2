// The two sandbox roles of the executable.
//
// The container launcher ("--orvesta-sandbox") turns a ContainerLaunch into a
// bubblewrap command line: new user, PID, IPC and network namespaces, and a
// view of the machine built from an allow-list: the system folders read-only,
// a fresh /proc, a minimal /dev, empty bounded tmpfs over /run, /tmp,
// /var/tmp and /dev/shm (only the name-resolution files of /run bound back),
// nothing of the home folders, then the grants bound read-only or writable.
// bubblewrap's small init is PID 1 of the namespace. The program bubblewrap
// starts is this executable again, bound at a fixed path inside, as the
// contained runner ("--orvesta-sandbox-run"), which joins a fresh session
// keyring, bounds its process count, limits itself with Landlock,
// no-new-privileges and a system-call filter, and then starts the real
// program. A launch with network gets a namespace of its own behind pasta,
// with the host's own addresses unreachable; without pasta it is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "local-providers/process/records.hpp"

namespace orv::process {

// What the runner inside must enforce besides the mounts: passed from the
// launcher to the runner through the environment variable below (removed
// before the program starts; the ORVESTA_ prefix never reaches a provider).
struct ConfinementPolicy {
  std::vector<std::string> read;   // granted read-only
  std::vector<std::string> write;  // granted writable (grants and private tmpfs)
  bool network = true;
  int stderr_fd = -1;  // where the program's standard error waits, or -1
  // A pipe end whose writer is the launcher: when it reaches its end (the
  // launcher died), the runner ends the program and with it the namespace.
  int lifeline_fd = -1;
  // Most processes and threads of the sandbox's user; 0: no bound.
  unsigned max_tasks = 0;
  friend bool operator==(const ConfinementPolicy&, const ConfinementPolicy&) = default;
};
inline constexpr const char* kPolicyVariable = "ORVESTA_SANDBOX_POLICY";

std::string encode_policy(const ConfinementPolicy& policy);
std::optional<ConfinementPolicy> decode_policy(std::string_view text);

struct LauncherOptions {
  std::string bwrap = "/usr/bin/bwrap";
  // User-mode networking for launches with network: the program reaches the
  // internet through passt's pasta in a network namespace of its own, never
  // the host's loopback services. Without pasta such a launch is refused.
  std::string pasta = "/usr/bin/pasta";
  std::chrono::milliseconds network_setup_bound = std::chrono::seconds(20);
  // This executable; empty: /proc/self/exe.
  std::string self;
  // Bounds of the private temporary folders (each of /tmp and /var/tmp, and
  // /dev/shm) and of the sandbox's processes and threads.
  std::uint64_t tmp_bytes = std::uint64_t{1} << 30;
  std::uint64_t shm_bytes = std::uint64_t{64} << 20;
  unsigned max_tasks = 4096;
};

// The defaults, lowered (never raised) by ORVESTA_SANDBOX_TMP_BYTES and
// ORVESTA_SANDBOX_MAX_TASKS in the launcher's environment.
LauncherOptions launcher_options_from_environment();

// The message of a network launch that cannot be isolated, with what is
// missing after the colon.
inline constexpr const char* kNetworkRefusal = "the network of a confined program cannot be isolated on this machine: ";

// One grant after it was opened: the descriptor bubblewrap binds and the
// folder's canonical path, where it appears inside.
struct OpenedGrant {
  int fd = -1;
  std::string path;
  bool write = false;
};

// A system folder of the view: bound read-only, or a link as on the host
// (/bin -> usr/bin).
struct SystemEntry {
  std::string path;
  std::string link;  // the link's text; empty: a folder
  friend bool operator==(const SystemEntry&, const SystemEntry&) = default;
};
// The system part of the view as this host has it.
std::vector<SystemEntry> host_system_view();
// Files and folders under /etc that only their owner may read: hidden from a
// sandbox started as root (its user, whatever its id inside, still owns them).
// Folders end with "/".
std::vector<std::string> root_only_entries(const std::string& folder = "/etc");

// Where the runner is bound inside.
inline constexpr const char* kRunnerPath = "/run/orvesta-desktop/runner";

struct BwrapPlan {
  std::string bwrap = "/usr/bin/bwrap";
  std::vector<SystemEntry> system;
  std::vector<OpenedGrant> grants;  // fd numbers as the bwrap process sees them
  bool network = true;
  // With network: a namespace of its own that pasta connects; bwrap reports
  // its child on the first descriptor and waits for a byte on the second.
  std::optional<std::pair<int, int>> user_network;
  bool console = false;
  std::optional<std::string> runtime_dir;  // unused: all of /run is private
  std::string working_folder;
  std::string self;
  // The runner's descriptor, bound at kRunnerPath; -1 runs `self` in place.
  int runner_fd = -1;
  // Started as root: the ids inside are nobody's, and these are hidden.
  bool as_root = false;
  std::vector<std::string> hidden;
  std::uint64_t tmp_bytes = 0;  // 0: unbounded
  std::uint64_t shm_bytes = 0;
  std::string run_record;  // encoded ContainedRun
  std::string policy;      // encoded ConfinementPolicy
};

// The whole argument vector, bwrap's path first.
std::vector<std::string> bwrap_arguments(const BwrapPlan& plan);

// Folders of the system that every confined program may read and execute.
const std::vector<std::string>& system_read_folders();

// Opens (and with `create` makes, 0700) an absolute folder without following
// a link at any component; -1 with errno set (ELOOP or ENOTDIR for a link).
int open_folder_no_follow(const std::string& path, bool create);

// The launcher: exit code of the program (0 to 255), 1 on any failure.
int run_container_launch(const ContainerLaunch& launch, const LauncherOptions& options = {});
// The runner inside: exit code of the program (0 to 255), 1 on any failure.
int run_contained(const ContainedRun& run);

}  // namespace orv::process
