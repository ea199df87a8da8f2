// The update state that the shell shares, the one function that changes the
// status, and the update gate: the long-lived task that asks the service
// whether this version is still accepted and moves the application into or
// out of the update-required state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/update/config_check.hpp"
#include "app/update/status.hpp"
#include "platform/updater/updater.hpp"
#include "local-providers/runtime/clock.hpp"
#include "local-providers/runtime/notify.hpp"
#include "local-providers/runtime/watch.hpp"

namespace orv::update {

// A downloaded, verified update waiting to be installed: the release as the
// manifest offered it and its package, in a private file beside the program.
struct PendingUpdate {
  std::string version;
  updater::Release release;
  std::unique_ptr<updater::StagedPackage> package;
};

// The update fields of the shell's shared record. One per process, shared by
// the gate, the local pages, the tray and the exit handler.
struct UpdateCore {
  UpdateCore(std::string running_version, bool self_update);
  UpdateCore(const UpdateCore&) = delete;
  UpdateCore& operator=(const UpdateCore&) = delete;

  // The running version as the update rules and pages use it.
  const std::string version;
  // Whether this build installs updates itself.
  const bool can_self_update;
  // Set exactly while the status is Required; written only by
  // set_update_status (and the unreachable branch of an update check), read
  // without a lock by the command gate and the guards.
  std::shared_ptr<std::atomic<bool>> update_required = std::make_shared<std::atomic<bool>>(false);

  std::mutex slot_mutex;
  std::optional<PendingUpdate> update_slot;  // guarded by slot_mutex

  // The version of a downloaded update ready to install; none while required.
  rt::WatchSender<std::optional<std::string>> ready_update;
  // Raised after the first completed update check, never lowered.
  rt::WatchSender<bool> first_check_done;

  mutable std::mutex status_mutex;
  UpdateStatus status;  // guarded by status_mutex

  rt::Notify retry;    // the update-required page's retry: check at once
  rt::Notify recheck;  // focus, tray, second start: check unless one ran lately

  std::mutex last_check_mutex;
  std::optional<rt::WallTime> last_check;  // guarded by last_check_mutex

  std::mutex notified_mutex;
  std::optional<std::string> notified_version;  // guarded by notified_mutex

  // Each navigation to the update-required page uses the next value.
  std::atomic<std::uint64_t> update_page_count{0};
};

// The status starts Idle when the build updates itself, else Unavailable.
std::shared_ptr<UpdateCore> make_update_core(std::string running_version, bool self_update);

// The only way the status changes: applies the event under the lock, then sets
// the flag and republishes the ready update. Gives the new status.
UpdateStatus set_update_status(UpdateCore& core, const UpdateEvent& event);
UpdateStatus current_update_status(const UpdateCore& core);
std::optional<std::string> pending_update_version(UpdateCore& core);
// Stores none (when required) or the pending version in ready_update,
// notifying only on a change.
void publish_ready_update(UpdateCore& core, bool required);
void mark_first_check_done(UpdateCore& core);

// The relay part's two update-required values: the first says an update is
// required (pairing refuses while it is raised), the second is the service's
// own demand, raised with the first by the relay and pairing on HTTP 426.
struct UpdateFlags {
  std::shared_ptr<const rt::WatchSender<bool>> required;
  std::shared_ptr<const rt::WatchSender<bool>> demanded;
};

// What the gate asks of the rest of the application. Empty hooks do nothing.
struct GateHooks {
  // Loads the update-required page in the window `main` (a fresh load each time).
  std::function<void()> show_update_required_page;
  // Sends the window `main` to the retry route, back to the chat.
  std::function<void()> return_to_chat;
  // The updater's two paths; they run to their end inside the update check.
  std::function<boost::asio::awaitable<void>()> fetch_required_update;
  std::function<boost::asio::awaitable<void>()> download_update;
};

// What the gate did, for tests; nothing of it reaches the page.
struct GateEvent {
  enum class Kind : std::uint8_t { CheckStarted, CheckDone, Sleeping, Recheck, Retry, Demand, Woke };
  Kind kind;
  rt::Duration sleep{};  // for Sleeping
};

struct GateOptions {
  std::string chat_site;
  std::string downloads_host;
  Platform platform = kBuildPlatform;
  ProxyRoute route = ProxyRoute::System;
  std::chrono::milliseconds request_timeout{5000};
  std::size_t body_limit = 16384;
  // After a check that left the status Unavailable, UpToDate or Ready.
  rt::Duration long_sleep = std::chrono::seconds(1800);
  // After any other check, an update required included.
  rt::Duration short_sleep = std::chrono::seconds(300);
  // A recheck this soon after the last check starts a fresh sleep instead.
  std::chrono::seconds recheck_spacing{300};
  rt::Clock* clock = &rt::real_clock();
  GateHooks hooks;
  std::function<void(const GateEvent&)> observer;
};

inline constexpr std::string_view kConfigUnreachable = "desktop config unreachable";

// Moves the application into the update-required state: raises the first
// flag, posts Required, marks the first check done and shows the page.
void enter_update_required(const UpdateFlags& flags, UpdateCore& core, std::optional<std::string> min_version,
                           std::string download_url, const GateHooks& hooks);

// One update check, including the updater path it starts.
boost::asio::awaitable<void> fetch_desktop_config(UpdateCore& core, const UpdateFlags& flags,
                                                  const GateOptions& options);

// The gate: checks at once, then after each sleep, on `retry`, on a `recheck`
// at least `recheck_spacing` after the last check, and when the service's
// demand is raised. Returns only when its task is cancelled.
boost::asio::awaitable<void> update_gate_task(std::shared_ptr<UpdateCore> core, UpdateFlags flags,
                                              GateOptions options);

}  // namespace orv::update
