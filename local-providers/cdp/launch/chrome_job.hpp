// The job of one local Chrome: Chrome was started as the leader of a new
// session (and so of a new process group), and closing the job kills the
// whole group and only then reaps the leader, so the group's id cannot have
// been handed to another process when the kill is sent.
#pragma once

#include <chrono>

#include "local-providers/process/job.hpp"
#include "local-providers/process/spawn.hpp"

namespace orv::cdp {

class ChromeJob {
 public:
  ChromeJob() = default;
  // `leader` must have been started with new_session.
  ChromeJob(process::Job group, process::Child leader) : group_(std::move(group)), leader_(std::move(leader)) {}
  ChromeJob(ChromeJob&&) noexcept = default;
  ChromeJob& operator=(ChromeJob&& other) noexcept {
    if (this != &other) {
      close();
      group_ = std::move(other.group_);
      leader_ = std::move(other.leader_);
    }
    return *this;
  }
  ~ChromeJob() { close(); }

  // Kills every process of the group, then reaps the leader. Idempotent.
  void close() noexcept {
    group_.close();
    if (leader_.pidfd() >= 0) {
      leader_.kill();
      // The killed process ends at once; the wait only covers the kernel's
      // tear-down (and does not depend on the pidfd's blocking mode).
      if (!leader_.wait_for(std::chrono::seconds(5))) leader_.wait();
    }
  }
  bool is_open() const noexcept { return group_.is_open(); }
  // The leader, for watching its end (never reap it elsewhere).
  const process::Child& leader() const noexcept { return leader_; }

 private:
  process::Job group_;
  process::Child leader_;
};

}  // namespace orv::cdp
