/*
 * Makes the pidfd system calls directly, with fallback numbers for headers that lack them.
 */
#include "platform/sandbox/pidfd.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace orv::platform {

int pidfd_open(pid_t pid) noexcept {
  // pidfds are always close-on-exec.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// With a null siginfo the kernel fills in the sender's details, as for kill.
int pidfd_send_signal(int pidfd, int signal) noexcept {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace orv::platform
