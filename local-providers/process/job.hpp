// Kill-on-close jobs: an owned handle whose closing ends a whole process tree.
//
// A confined child is the container launcher; its job holds the launcher's
// pidfd. Killing the launcher ends bubblewrap through the parent-death signal,
// and with it the PID namespace's init, after which the kernel ends every
// process left in the namespace. A program that is not confined (the local
// Chrome) gets a process-group job instead: it was started as the leader of
// a new group, and closing the job kills the group.
#pragma once

#include <sys/types.h>

#include "local-providers/core/error.hpp"
#include "local-providers/process/fd.hpp"
#include "local-providers/process/spawn.hpp"

namespace orv::process {

class Job {
 public:
  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  Job(Job&& other) noexcept;
  Job& operator=(Job&& other) noexcept;
  ~Job() { close(); }

  // Ends everything in the job. Safe to call more than once.
  void close() noexcept;
  bool is_open() const noexcept { return static_cast<bool>(pidfd_); }

 private:
  friend Result<Job> confine_in_job(const Child& child);
  friend Result<Job> confine_group_in_job(const Child& child);
  UniqueFd pidfd_;      // a duplicate of the root process's pidfd
  pid_t group_ = -1;    // process group to kill as well, when not confined
};

// The job of a confined child (the container launcher). Fails with
// "the provider exited before it was confined" when the child is already gone.
Result<Job> confine_in_job(const Child& child);
// The job of a child started with `new_process_group` (or `new_session`).
Result<Job> confine_group_in_job(const Child& child);

}  // namespace orv::process
