// A plain child process with piped standard input and output (tests only).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

// Starts a program found through PATH with its standard input and output on two pipes, and keeps
// the parent's ends. The ends can be taken out, after which the taker closes them. The destructor
// closes what is left, then kills and reaps the child if pid is still positive, so a test that
// waits for the child itself must set pid to -1.
extern char** environ;

namespace orv::test {

struct PipedChild {
  pid_t pid = -1;
  int stdin_fd = -1;   // the parent writes here
  int stdout_fd = -1;  // the parent reads here

  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (stdout_fd >= 0) ::close(stdout_fd);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  explicit PipedChild(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own input open and never see its end. The copies made by dup2 at 0 and 1 do not inherit the
    // flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) this->pid = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd = in[1];
    stdout_fd = out[0];
  }

  int take_stdin() { return std::exchange(stdin_fd, -1); }
  int take_stdout() { return std::exchange(stdout_fd, -1); }
};

}  // namespace orv::test
