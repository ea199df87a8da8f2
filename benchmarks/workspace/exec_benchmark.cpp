// The assistant's commands against the same shell command started plainly:
// the time to start and end a trivial command (the sandbox's cost), the
// throughput of a command that prints far more than the caps (all of it read
// and dropped), and this process's peak memory before and after, which the
// caps must bound. Each side runs in turn, pair by pair; prints the medians,
// the median per-pair ratio with its spread.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "benchmarks/support/paired.hpp"
#include "local-providers/workspace/assistant_exec.hpp"

extern char** environ;

namespace fs = std::filesystem;
using orv::bench::paired;

namespace {

constexpr const char* kFlood = "head -c 268435456 /dev/zero";  // 256 MiB

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The reference: /bin/sh -c COMMAND unconfined, its output read in 8192-byte
// reads and dropped.
bool plain(const std::string& command) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (rc != 0) {
    ::close(ends[0]);
    return false;
  }
  char buffer[8192];
  while (::read(ends[0], buffer, sizeof buffer) > 0) {
  }
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status);
}

bool confined(const orv::workspace::CommandSite& site, const fs::path& folder, const fs::path& home,
              const std::string& command) {
  auto prepared = orv::workspace::prepare_command(site, folder, home, command, 120);
  if (!prepared) {
    std::fprintf(stderr, "prepare: %s\n", prepared.error().message.c_str());
    return false;
  }
  auto outcome = std::move(*prepared).run();
  if (!outcome) std::fprintf(stderr, "run: %s\n", outcome.error().message.c_str());
  return outcome && outcome->exit_code == 0;
}

}  // namespace

int main() {
  // Outside /tmp: a folder there cannot be a sandbox folder.
  std::string pattern = (fs::current_path() / "exec-benchmark-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path base = fs::canonical(pattern);
  fs::create_directories(base / "home/proj");
  orv::workspace::CommandSite site;
  site.sandbox = orv::host::SandboxKind::app_container(ORV_DESKTOP_EXE);
  site.scratch_root = base / "scratch";
  site.environment = {{"PATH", "/usr/bin:/bin"}};
  const fs::path folder = base / "home/proj", home = base / "home";

  const long before = peak_kib();
  const auto start = paired([&] { return confined(site, folder, home, "true"); }, [] { return plain("true"); }, 15);
  std::printf("start and end of `true`: confined %.1f ms, plain /bin/sh %.2f ms, ratio %.0f (pairs %.0f..%.0f)\n",
              start.ours * 1e3, start.theirs * 1e3, start.ratio, start.ratio_min, start.ratio_max);
  const long after_start = peak_kib();
  const auto flood = paired([&] { return confined(site, folder, home, kFlood); }, [] { return plain(kFlood); }, 5);
  const double mib = 256;
  std::printf("256 MiB of output: confined %.3f s (%.0f MiB/s), plain %.3f s (%.0f MiB/s), ratio %.2f (pairs %.2f..%.2f)\n",
              flood.ours, mib / flood.ours, flood.theirs, mib / flood.theirs, flood.ratio, flood.ratio_min, flood.ratio_max);
  std::printf("peak memory of this process: %ld KiB at start, %ld KiB after the trivial runs, %ld KiB after %d x 256 MiB "
              "of output (caps 64 KiB + 16 KiB)\n",
              before, after_start, peak_kib(), 6);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
