// Starting child processes. Every child is started from one long-lived
// spawner thread (the parent-death signal follows the thread that forked),
// with close-on-exec everywhere and every descriptor but its standard streams
// closed, and is held through a pidfd: waits and kills never use a bare pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local-providers/process/fd.hpp"

namespace orv::process {

enum class Stdio : unsigned char {
  Inherit,  // the parent's own stream
  Pipe,     // a new pipe; the parent's end is in the Child
  Null,     // /dev/null
};

struct SpawnOptions {
  std::string program;            // path handed to execve (no search)
  std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
  // The complete environment; none keeps the parent's.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  std::string working_folder;  // empty keeps the parent's
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // Descriptors the child gets at fixed numbers (source in this process,
  // number in the child), beside its standard streams.
  std::vector<std::pair<int, int>> extra_fds;
  bool new_session = false;
  // With new_session: standard input, a terminal, becomes the session's
  // controlling terminal.
  bool controlling_terminal = false;
  bool new_process_group = false;
  // The child is killed when the thread that started it ends (the spawner
  // thread lives as long as the process, so: when this process dies).
  bool kill_with_parent = true;
  // Start from the calling thread instead of the spawner thread: for the
  // single-threaded sandbox roles.
  bool from_calling_thread = false;
};

struct SpawnFailure {
  int error = 0;  // errno of the failing step (ENOENT: the program is missing)
};

struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // exit code, or the signal number
  // The code as a sandbox role passes it on: 0 to 255, a signal gives 1.
  int folded() const noexcept { return exited ? code : 1; }
};

// A running child. Dropping it kills it (through its pidfd) and reaps it.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  // -1 once the child has been reaped.
  int pidfd() const noexcept { return pidfd_.get(); }
  bool running() const noexcept { return pidfd_ && !status_; }

  UniqueFd stdin_pipe;   // write end, when Stdio::Pipe
  UniqueFd stdout_pipe;  // read end, when Stdio::Pipe
  UniqueFd stderr_pipe;  // read end, when Stdio::Pipe

  // Sends SIGKILL through the pidfd; false when it is already reaped.
  bool kill() noexcept;
  // Blocks until the child ends and reaps it.
  std::optional<ExitStatus> wait() noexcept;
  // Waits at most `bound`; none when it still runs then.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds bound) noexcept;
  // The status, once reaped.
  const std::optional<ExitStatus>& status() const noexcept { return status_; }

 private:
  friend std::expected<Child, SpawnFailure> spawn(SpawnOptions options);
  std::optional<ExitStatus> reap(bool block) noexcept;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
};

std::expected<Child, SpawnFailure> spawn(SpawnOptions options);

// Waits until `fd` is readable (or closed by the peer) for at most `bound`.
bool wait_readable(int fd, std::chrono::milliseconds bound) noexcept;

}  // namespace orv::process
