/*
 * Carries out the required and the optional self-update and the install step they lead to. Both
 * paths post their progress as events, ask a fresh updater for a release, check the offered
 * version, then download and verify the package before it enters the update slot. The required
 * path goes straight on to the install; the optional one leaves the package in the slot and may
 * announce it. Installing starts by emptying the slot under its mutex, so two callers cannot
 * install the same package.
 */
#include "app/update/self_update.hpp"

#include "app/update/version.hpp"

namespace orv::update {
namespace {

void show_page(const SelfUpdate& self) {
  if (self.show_update_required_page) self.show_update_required_page();
}

void fail_required(UpdateCore& core, const SelfUpdate& self, std::string message) {
  set_update_status(core, event::Failed{std::move(message)});
  show_page(self);
}

std::optional<PendingUpdate> take_pending(UpdateCore& core) {
  std::lock_guard lock(core.slot_mutex);
  std::optional<PendingUpdate> taken = std::move(core.update_slot);
  // Moving from an optional leaves it engaged, so without the reset the next caller would take an
  // update whose package is gone.
  core.update_slot.reset();
  return taken;
}

// Locals are destroyed in reverse order, so the lock is released first and the old package dropped
// after it. Swapping the two declarations would run the package's destructor while slot_mutex is
// held.
void store_pending(UpdateCore& core, PendingUpdate update) {
  std::optional<PendingUpdate> replaced;  // dropped (its file removed) after the lock
  std::lock_guard lock(core.slot_mutex);
  replaced = std::move(core.update_slot);
  core.update_slot = std::move(update);
}

// The page reload throttle of one required download.
struct Throttle {
  std::uint64_t percent = 0;
  rt::SteadyTime at;
};

// Makes its own updater, since the one that downloaded the package lived only as long as its
// check.
Result<void> install(const SelfUpdate& self, PendingUpdate& update) {
  if (!self.make_updater) return fail(EngineErrorKind::Unavailable, "this build has no updater");
  auto updater = self.make_updater();
  if (!updater) return std::unexpected(updater.error());
  if (!update.package) return fail(EngineErrorKind::Unavailable, "the update package is gone");
  return (*updater)->install(update.release, *update.package);
}

// Download and verification, shared by both paths. Gives the stored update's
// parts, or the failure's text.
boost::asio::awaitable<std::expected<PendingUpdate, std::string>> fetch_package(updater::Updater& updater,
                                                                               const updater::Release& release,
                                                                               updater::ChunkHook on_chunk) {
  auto package = co_await updater.download(release, std::move(on_chunk));
  if (!package) co_return std::unexpected(package.error().message);
  // Verification comes before the PendingUpdate is built, so a package that fails it is dropped
  // here instead of reaching the slot.
  if (auto verified = updater.verify(release, **package); !verified) co_return std::unexpected(verified.error().message);
  co_return PendingUpdate{release.version, release, std::move(*package)};
}

}  // namespace

// The optional path moves a Ready status to Checking, so an outcome without a new package must put
// Ready back. With 1.2 stored and a failed check, the Failed event is dropped and the status
// becomes Ready with 1.2; with nothing stored it becomes Failed.
UpdateStatus report_with_pending(UpdateCore& core, const std::optional<std::string>& pending,
                                 const UpdateEvent& event) {
  if (pending) return set_update_status(core, event::Ready{*pending});
  return set_update_status(core, event);
}

boost::asio::awaitable<void> fetch_required_update(std::shared_ptr<UpdateCore> core,
                                                   std::shared_ptr<const SelfUpdate> self) {
  const UpdateStatus status = current_update_status(*core);
  const auto* required = std::get_if<Required>(&status);
  if (required == nullptr) co_return;
  const std::optional<std::string> min_version = required->min_version;

  // A stored update that meets the minimum is installed as it is.
  if (auto stored = pending_update_version(*core)) {
    if (check_offered_version(core->version, min_version, *stored)) {
      set_update_status(*core, event::Installing{*stored});
      show_page(*self);
      install_update_and_restart(core, self);
      co_return;
    }
    take_pending(*core);
    core->ready_update.send_if_changed(std::nullopt);
  }

  // In the required state this event only moves a Failed phase back to Checking, which lets a
  // retry accept the Found or NoUpdate that follows.
  set_update_status(*core, event::Checking{});
  show_page(*self);
  if (!self->make_updater) {
    fail_required(*core, *self, "this build has no updater");
    co_return;
  }
  auto updater = self->make_updater();
  if (!updater) {
    fail_required(*core, *self, updater.error().message);
    co_return;
  }
  auto release = co_await (*updater)->check();
  if (!release) {
    fail_required(*core, *self, release.error().message);
    co_return;
  }
  if (!*release) {
    set_update_status(*core, event::NoUpdate{});
    show_page(*self);
    co_return;
  }
  const updater::Release offered = **release;
  if (auto accepted = check_offered_version(core->version, min_version, offered.version); !accepted) {
    fail_required(*core, *self, accepted.error());
    co_return;
  }
  set_update_status(*core, event::Found{offered.version});
  show_page(*self);

  // Held by shared pointer so that copies of the hook keep one throttle state. Its time starts
  // now, so the first reload also waits for the percent step or the spacing.
  auto throttle = std::make_shared<Throttle>(Throttle{0, self->clock->now()});
  updater::ChunkHook on_chunk = [core, self, throttle](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    const UpdateStatus now = set_update_status(*core, event::Progress{total, chunk});
    const auto* req = std::get_if<Required>(&now);
    const auto* downloading = req ? std::get_if<Downloading>(&req->phase) : nullptr;
    if (downloading == nullptr) return;
    const auto percent = progress_percent(downloading->received, downloading->total);
    const rt::SteadyTime at = self->clock->now();
    // With the defaults, a page last loaded at 10 percent reloads at 14, or at the first chunk at
    // least 400 ms later. With an unknown total there is no percentage and only the time counts.
    const bool advanced = percent && *percent >= throttle->percent + self->reload_percent_step;
    if (advanced || at - throttle->at >= self->reload_spacing) {
      throttle->percent = percent.value_or(0);
      throttle->at = at;
      show_page(*self);
    }
  };
  auto fetched = co_await fetch_package(**updater, offered, std::move(on_chunk));
  if (!fetched) {
    fail_required(*core, *self, std::move(fetched.error()));
    co_return;
  }
  store_pending(*core, std::move(*fetched));
  set_update_status(*core, event::Downloaded{});
  show_page(*self);
  install_update_and_restart(core, self);
}

boost::asio::awaitable<void> download_update(std::shared_ptr<UpdateCore> core,
                                             std::shared_ptr<const SelfUpdate> self) {
  const std::optional<std::string> pending = pending_update_version(*core);
  set_update_status(*core, event::Checking{});
  if (!self->make_updater) {
    report_with_pending(*core, pending, event::Failed{"this build has no updater"});
    co_return;
  }
  auto updater = self->make_updater();
  if (!updater) {
    report_with_pending(*core, pending, event::Failed{updater.error().message});
    co_return;
  }
  auto release = co_await (*updater)->check();
  if (!release) {
    report_with_pending(*core, pending, event::Failed{release.error().message});
    co_return;
  }
  if (!*release) {
    report_with_pending(*core, pending, event::NoUpdate{});
    co_return;
  }
  const updater::Release offered = **release;
  if (auto accepted = check_offered_version(core->version, std::nullopt, offered.version); !accepted) {
    report_with_pending(*core, pending, event::Failed{accepted.error()});
    co_return;
  }
  // Already downloaded: nothing is fetched again.
  if (pending && *pending == offered.version) {
    report_with_pending(*core, pending, event::NoUpdate{});
    co_return;
  }
  set_update_status(*core, event::Found{offered.version});
  updater::ChunkHook on_chunk = [core](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    set_update_status(*core, event::Progress{total, chunk});
  };
  auto fetched = co_await fetch_package(**updater, offered, std::move(on_chunk));
  if (!fetched) {
    report_with_pending(*core, pending, event::Failed{std::move(fetched.error())});
    co_return;
  }
  // Stored first, because set_update_status republishes ready_update from the slot and would
  // otherwise not find the new version there.
  store_pending(*core, std::move(*fetched));
  set_update_status(*core, event::Downloaded{});

  // Announced once per version.
  std::string announce;
  {
    // The scope releases the lock before the notification hook runs. Blanks are trimmed first so
    // that they cannot hide a prefix from strip_version_prefix, and the stripped form is what is
    // compared and remembered.
    std::lock_guard lock(core->notified_mutex);
    std::string_view v = offered.version;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n')) v.remove_suffix(1);
    const std::string version(strip_version_prefix(v));
    if (version.empty() || core->notified_version == version) co_return;
    core->notified_version = version;
    announce = version;
  }
  if (self->show_update_notification) self->show_update_notification(announce);
}

void install_update_and_restart(const std::shared_ptr<UpdateCore>& core, const std::shared_ptr<const SelfUpdate>& self) {
  auto taken = take_pending(*core);
  if (!taken) return;
  core->ready_update.send_if_changed(std::nullopt);
  if (self->save_window_state) self->save_window_state();
  // std::function needs a copyable callable and PendingUpdate holds a unique_ptr, so the update is
  // moved behind a shared_ptr. core and self are captured by value because a detached job can
  // outlive the caller.
  auto job = [core, self, update = std::make_shared<PendingUpdate>(std::move(*taken))] {
    if (auto installed = install(*self, *update); !installed) {
      // The slot was emptied above, so after a failure the package goes away with the job and
      // another attempt has to download it again.
      const UpdateStatus now = set_update_status(*core, event::Failed{installed.error().message});
      if (is_required(now)) show_page(*self);
      return;
    }
    if (self->restart) self->restart();
  };
  if (self->run_detached) {
    self->run_detached(std::move(job));
  } else {
    job();
  }
}

bool install_pending_update(UpdateCore& core, const SelfUpdate& self) {
  auto taken = take_pending(core);
  if (!taken) return false;
  // The package is dropped on return, whether or not the install succeeded.
  return install(self, *taken).has_value();
}

}  // namespace orv::update
