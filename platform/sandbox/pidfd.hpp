// Process file descriptors: the only way this system signals or waits for a
// child, so that a kill never lands on a recycled process id.
#pragma once

#include <sys/types.h>

namespace orv::platform {

// A new pidfd (O_CLOEXEC) for `pid`, or -1 with errno set.
int pidfd_open(pid_t pid) noexcept;
// Sends `signal` through the pidfd; 0 or -1 with errno set.
int pidfd_send_signal(int pidfd, int signal) noexcept;

}  // namespace orv::platform
