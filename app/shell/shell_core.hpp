// The shell's shared record, made once by the application start and held by
// every part of the shell that needs it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/shell_state.hpp"
#include "app/update/status.hpp"
#include "local-providers/runtime/notify.hpp"
#include "local-providers/runtime/watch.hpp"

namespace orv::shell {

// A value behind its own lock.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A downloaded update waiting to be installed (filled by the updater).
struct DownloadedUpdate {
  std::string version;
  std::vector<std::uint8_t> installer;
};

struct ShellCore {
  std::string version;
  UpdateRequiredFlag update_required = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Locked<std::optional<DownloadedUpdate>>> update_slot =
      std::make_shared<Locked<std::optional<DownloadedUpdate>>>();
  rt::WatchSender<std::optional<std::string>> ready_update;
  rt::WatchSender<bool> first_check_done;
  Locked<update::UpdateStatus> status{update::UpdateStatus(update::Idle{})};
  rt::Notify retry;    // one stored permit
  rt::Notify recheck;  // one stored permit
  Locked<std::optional<std::chrono::system_clock::time_point>> last_check;
  Locked<std::optional<std::string>> notified_version;
  std::atomic<std::uint64_t> update_page_count{0};
  bool can_self_update = true;
};

// ShellCore with its values at start: this build's version, no update
// required, an empty slot, no ready update, no check done, status Idle, both
// signals unraised, no last check, no notified version, counter 0, and
// self-update on.
std::shared_ptr<ShellCore> make_shell_core();

}  // namespace orv::shell
