// Looking for test processes by a marker in their command line, with bounded
// waits only.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <signal.h>

#include <cstdlib>
#include <vector>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "local-providers/process/spawn.hpp"

namespace orv::host::test {

// The ids of the processes whose command line is exactly `sleep <marker>`.
inline std::vector<pid_t> marked_processes(const std::string& marker) {
  const std::string wanted = std::string("sleep") + '\0' + marker + '\0';
  std::vector<pid_t> found;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(proc)) {
      // A process may end while it is read (ESRCH): read with plain calls,
      // since the stream buffer throws on a failed read.
      const int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::string cmd;
      char buf[512];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmd.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      if (cmd == wanted) found.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(proc);
  }
  return found;
}

inline bool process_runs(const std::string& marker) { return !marked_processes(marker).empty(); }

// Waits (at most about 10 s) until `sleep <marker>` runs, or until it no longer does.
inline bool wait_for_process(const std::string& marker, bool running) {
  for (int round = 0; round < 200; ++round) {
    if (process_runs(marker) == running) return true;
    process::wait_readable(-1, std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace orv::host::test
