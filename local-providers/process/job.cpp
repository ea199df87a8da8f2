/*
 * Turns a started child into a handle that kills it on closing. Both factory functions go through
 * the same liveness check and keep their own duplicate of the child's pidfd; the group variant
 * also records a process group. Closing, whether called directly, by the destructor or by move
 * assignment, signals the group first and then the root process.
 */
#include "local-providers/process/job.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <utility>

#include "platform/sandbox/pidfd.hpp"

namespace orv::process {
namespace {

Result<UniqueFd> duplicate_pidfd(const Child& child) {
  if (child.pidfd() < 0 || !child.running()) {
    return fail(EngineErrorKind::Sandbox, "the provider exited before it was confined");
  }
  // Numbered 3 or higher, the copy cannot take the place of a closed standard stream, and programs
  // started later do not inherit it.
  UniqueFd copy(::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 3));
  if (!copy) return fail(EngineErrorKind::Sandbox, "the job object cannot be created");
  // A child that already ended cannot be confined any more.
  if (platform::pidfd_send_signal(copy.get(), 0) != 0) {
    return fail(EngineErrorKind::Sandbox, "the provider exited before it was confined");
  }
  return copy;
}

}  // namespace

Job::Job(Job&& other) noexcept : pidfd_(std::move(other.pidfd_)), group_(std::exchange(other.group_, -1)) {}

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    close();
    pidfd_ = std::move(other.pidfd_);
    group_ = std::exchange(other.group_, -1);
  }
  return *this;
}

void Job::close() noexcept {
  if (!pidfd_) return;
  if (group_ > 0) {
    // The group id stays reserved while any member lives or the leader is
    // unreaped, so this reaches only the job's own processes.
    ::kill(-group_, SIGKILL);
  }
  platform::pidfd_send_signal(pidfd_.get(), SIGKILL);
  pidfd_.reset();
  group_ = -1;
}

Result<Job> confine_in_job(const Child& child) {
  auto pidfd = duplicate_pidfd(child);
  if (!pidfd) return std::unexpected(pidfd.error());
  Job job;
  job.pidfd_ = std::move(*pidfd);
  return job;
}

Result<Job> confine_group_in_job(const Child& child) {
  auto pidfd = duplicate_pidfd(child);
  if (!pidfd) return std::unexpected(pidfd.error());
  // close() signals the negated pid as a group, which is right only when the child leads its
  // group; a child still in its parent's group is refused.
  if (::getpgid(child.pid()) != child.pid()) {
    return fail(EngineErrorKind::Sandbox, "the provider cannot join the job object");
  }
  Job job;
  job.pidfd_ = std::move(*pidfd);
  job.group_ = child.pid();
  return job;
}

}  // namespace orv::process
