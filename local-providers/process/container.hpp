// The two sandbox roles of the executable.
//
// The container launcher ("--orvesta-sandbox") turns a ContainerLaunch into a
// bubblewrap command line: new user, PID, IPC (and, without network, net)
// namespaces, a read-only view of the system, the grants bound read-only or
// writable, empty tmpfs over the temporary and runtime folders, a fresh /proc
// and a minimal /dev. bubblewrap's small init is PID 1 of the namespace. The
// program bubblewrap starts is this executable again as the contained runner
// ("--orvesta-sandbox-run"), which limits itself with Landlock and
// no-new-privileges and then starts the real program.
#pragma once

#include <chrono>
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
  friend bool operator==(const ConfinementPolicy&, const ConfinementPolicy&) = default;
};
inline constexpr const char* kPolicyVariable = "ORVESTA_SANDBOX_POLICY";

std::string encode_policy(const ConfinementPolicy& policy);
std::optional<ConfinementPolicy> decode_policy(std::string_view text);

struct LauncherOptions {
  std::string bwrap = "/usr/bin/bwrap";
  // User-mode networking for launches with network: the program reaches the
  // internet through passt's pasta in a network namespace of its own, never
  // the host's loopback services. When pasta is not installed the host
  // network is used.
  std::string pasta = "/usr/bin/pasta";
  std::chrono::milliseconds network_setup_bound = std::chrono::seconds(20);
  // This executable; empty: /proc/self/exe.
  std::string self;
};

// One grant after it was opened: the descriptor bubblewrap binds and the
// folder's canonical path, where it appears inside.
struct OpenedGrant {
  int fd = -1;
  std::string path;
  bool write = false;
};

struct BwrapPlan {
  std::string bwrap = "/usr/bin/bwrap";
  std::vector<OpenedGrant> grants;  // fd numbers as the bwrap process sees them
  bool network = true;
  // With network: a namespace of its own that pasta connects; bwrap reports
  // its child on the first descriptor and waits for a byte on the second.
  std::optional<std::pair<int, int>> user_network;
  bool console = false;
  std::optional<std::string> runtime_dir;  // $XDG_RUNTIME_DIR when it is a folder
  std::string working_folder;
  std::string self;
  std::string run_record;  // encoded ContainedRun
  std::string policy;      // encoded ConfinementPolicy
};

// The whole argument vector, bwrap's path first.
std::vector<std::string> bwrap_arguments(const BwrapPlan& plan);

// Folders of the system that every confined program may read and execute.
const std::vector<std::string>& system_read_folders();

// The launcher: exit code of the program (0 to 255), 1 on any failure.
int run_container_launch(const ContainerLaunch& launch, const LauncherOptions& options = {});
// The runner inside: exit code of the program (0 to 255), 1 on any failure.
int run_contained(const ContainedRun& run);

}  // namespace orv::process
