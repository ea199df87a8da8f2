// The self-update's two paths, both run inside an update check of the gate:
// the required path looks for the release the service demands, downloads it
// while the update-required page shows the progress, and installs it at
// once; the optional path downloads a newer release in the background, keeps
// it in the update slot and announces it once per version. The install runs
// off the calling thread and ends in a restart into the new program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/update/gate.hpp"
#include "local-providers/runtime/clock.hpp"
#include "platform/updater/updater.hpp"

namespace orv::update {

struct SelfUpdate {
  // Makes the updater for one check (its endpoint, key and target fixed).
  std::function<Result<std::unique_ptr<updater::Updater>>()> make_updater;
  // Loads the update-required page again (it shows the status).
  std::function<void()> show_update_required_page;
  // Shows the update-ready notification for a version; failures are its own.
  std::function<void(const std::string& version)> show_update_notification;
  // Saves the windows' size, position and maximised state before an install.
  std::function<void()> save_window_state;
  // Runs a job on a blocking thread without waiting for it (default: inline).
  std::function<void(std::function<void()>)> run_detached;
  // After an install that replaced the program: restart into it.
  std::function<void()> restart;
  // The reload throttle of the required download.
  rt::Clock* clock = &rt::real_clock();
  std::chrono::milliseconds reload_spacing{400};
  std::uint64_t reload_percent_step = 4;
};

inline constexpr std::string_view kSlotPoisoned = "the update slot is poisoned";

// Posts Ready with `pending` when an update is stored, else `event`.
UpdateStatus report_with_pending(UpdateCore& core, const std::optional<std::string>& pending,
                                 const UpdateEvent& event);

boost::asio::awaitable<void> fetch_required_update(std::shared_ptr<UpdateCore> core,
                                                   std::shared_ptr<const SelfUpdate> self);
boost::asio::awaitable<void> download_update(std::shared_ptr<UpdateCore> core,
                                             std::shared_ptr<const SelfUpdate> self);

// Takes the stored update out of the slot (a second call finds it empty and
// does nothing), saves the window state and installs it on a blocking thread;
// a successful install restarts, a failed one posts Failed.
void install_update_and_restart(const std::shared_ptr<UpdateCore>& core, const std::shared_ptr<const SelfUpdate>& self);

// At exit: installs what the slot holds on the calling thread, without a
// restart; failures are ignored and no status is posted. Gives whether a
// package was installed.
bool install_pending_update(UpdateCore& core, const SelfUpdate& self);

}  // namespace orv::update
