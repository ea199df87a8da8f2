/*
 * Keeps the update status and runs the loop that checks the configuration, sleeps and checks
 * again. Status changes are made under status_mutex, after which the atomic update_required flag
 * and the ready update are published from the new status. update_gate_task calls
 * fetch_desktop_config, which applies the outcome and runs the hooks, then waits for a timer, a
 * retry, a recheck request or a demand. The flag set on the status side is what the loop later
 * reads to choose its waits.
 */
#include "app/update/gate.hpp"

#include "local-providers/runtime/race.hpp"

namespace orv::update {

UpdateCore::UpdateCore(std::string running_version, bool self_update)
    : version(std::move(running_version)),
      can_self_update(self_update),
      status(self_update ? UpdateStatus{Idle{}} : UpdateStatus{Unavailable{}}) {
  // Only the first half of each channel is kept, the sending one.
  ready_update = rt::watch_channel<std::optional<std::string>>(std::nullopt).first;
  first_check_done = rt::watch_channel<bool>(false).first;
}

std::shared_ptr<UpdateCore> make_update_core(std::string running_version, bool self_update) {
  return std::make_shared<UpdateCore>(std::move(running_version), self_update);
}

namespace {

// Steps 3 and 4 of every status change: the flag, then the ready update.
void after_status_change(UpdateCore& core, const UpdateStatus& now) {
  const bool required = is_required(now);
  // The release store pairs with the acquire loads in fetch_desktop_config and update_gate_task,
  // which read the flag without taking status_mutex.
  core.update_required->store(required, std::memory_order_release);
  publish_ready_update(core, required);
}

}  // namespace

UpdateStatus set_update_status(UpdateCore& core, const UpdateEvent& event) {
  UpdateStatus now;
  {
    std::lock_guard lock(core.status_mutex);
    now = apply_update_event(core.status, event);
    core.status = now;
  }
  // Runs after status_mutex is released, because publishing takes slot_mutex and wakes watchers;
  // the two locks are thus not held together here.
  after_status_change(core, now);
  return now;
}

UpdateStatus current_update_status(const UpdateCore& core) {
  std::lock_guard lock(core.status_mutex);
  return core.status;
}

std::optional<std::string> pending_update_version(UpdateCore& core) {
  std::lock_guard lock(core.slot_mutex);
  if (!core.update_slot) return std::nullopt;
  return core.update_slot->version;
}

void publish_ready_update(UpdateCore& core, bool required) {
  // While an update is required the waiting version is withheld: with 1.5.0 in the slot, watchers
  // see none until the requirement ends, then 1.5.0. Publishing the same value again wakes nobody.
  core.ready_update.send_if_changed(required ? std::nullopt : pending_update_version(core));
}

void mark_first_check_done(UpdateCore& core) { core.first_check_done.send_if_changed(true); }

void enter_update_required(const UpdateFlags& flags, UpdateCore& core, std::optional<std::string> min_version,
                           std::string download_url, const GateHooks& hooks) {
  // The flag goes out first and the page comes last, so when the page is shown the status already
  // carries the address and minimum version it may need.
  if (flags.required) flags.required->send_if_changed(true);
  set_update_status(core, event::Required{std::move(download_url), std::move(min_version), core.can_self_update});
  mark_first_check_done(core);
  if (hooks.show_update_required_page) hooks.show_update_required_page();
}

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce aggregate template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void observe(const GateOptions& options, GateEvent::Kind kind, rt::Duration sleep = {}) {
  if (options.observer) options.observer(GateEvent{kind, sleep});
}

// The configuration could not be had while the application is usable: the
// status records it unless it already says something more useful.
void record_unreachable(UpdateCore& core) {
  UpdateStatus now;
  {
    std::lock_guard lock(core.status_mutex);
    const UpdateStatus& status = core.status;
    const bool keep = is_required(status) || std::holds_alternative<Unavailable>(status) ||
                      std::holds_alternative<Checking>(status) || std::holds_alternative<Downloading>(status) ||
                      std::holds_alternative<Ready>(status);
    if (!keep) {
      // Checking and then Failed are applied in one go under the lock, so another thread cannot
      // read the passing Checking state.
      core.status = apply_update_event(apply_update_event(status, event::Checking{}),
                                       event::Failed{std::string(kConfigUnreachable)});
    }
    // Taken whether or not the status was kept, so the flag and the ready update are published
    // again in both cases.
    now = core.status;
  }
  after_status_change(core, now);
}

boost::asio::awaitable<void> run_hook(const std::function<boost::asio::awaitable<void>()>& hook) {
  if (hook) co_await hook();
}

}  // namespace

boost::asio::awaitable<bool> fetch_desktop_config(UpdateCore& core, const UpdateFlags& flags,
                                                  const GateOptions& options) {
  {
    std::lock_guard lock(core.last_check_mutex);
    // Noted before the request goes out, so the recheck spacing runs from the start of a check and
    // failed checks count towards it too.
    core.last_check = options.clock->wall_now();
  }
  ConfigCheck check;
  check.chat_site = options.chat_site;
  check.version = core.version;
  check.platform = options.platform;
  check.downloads_host = options.downloads_host;
  check.timeout = options.request_timeout;
  check.body_limit = options.body_limit;
  check.route = options.route;
  const ConfigOutcome outcome = co_await check_desktop_config(std::move(check));
  const GateHooks& hooks = options.hooks;
  const bool answered = std::holds_alternative<ConfigRequired>(outcome) || std::holds_alternative<ConfigNotRequired>(outcome);
  // A ConfigError counts as failed just like ConfigOffline: an HTTP 500 sets this the same way as
  // a missing connection.
  core.last_check_failed.store(!answered, std::memory_order_release);

  if (const auto* required = std::get_if<ConfigRequired>(&outcome)) {
    enter_update_required(flags, core, required->min_version, required->download_url, hooks);
    // The hook is awaited, so the check is not over, and the gate does not begin its sleep, until
    // the hook has finished.
    if (core.can_self_update) co_await run_hook(hooks.fetch_required_update);
    co_return true;
  }
  if (std::holds_alternative<ConfigNotRequired>(outcome)) {
    // Entered just when a requirement is being lifted, whether it came from an earlier record or
    // from a raised demand. In the ordinary case the status is left alone and the user is not sent
    // back to the chat.
    if (core.update_required->load(std::memory_order_acquire)) {
      set_update_status(core, event::NotRequired{core.can_self_update});
      if (flags.required) flags.required->send_if_changed(false);
      if (flags.demanded) flags.demanded->send_if_changed(false);
      if (hooks.return_to_chat) hooks.return_to_chat();
    }
    mark_first_check_done(core);
    if (core.can_self_update) co_await run_hook(hooks.download_update);
    co_return true;
  }
  // No answer, or no usable one.
  mark_first_check_done(core);
  // A failed check does not lift a requirement that already stands; it only gives the hook another
  // chance to fetch the update.
  if (core.update_required->load(std::memory_order_acquire)) {
    if (core.can_self_update) co_await run_hook(hooks.fetch_required_update);
    co_return false;
  }
  // ConfigError does not show the network to be down, so the download is still tried.
  // ConfigOffline goes on to record_unreachable, as does a build that cannot update itself.
  if (core.can_self_update && std::holds_alternative<ConfigError>(outcome)) {
    co_await run_hook(hooks.download_update);
    co_return false;
  }
  record_unreachable(core);
  co_return false;
}

namespace {

enum class Wake : std::uint8_t { Slept, Retry, Recheck, Demand, Stop };

// Ends when the demand is raised; never while the sender is gone.
boost::asio::awaitable<rt::Waited<void>> demand_raised(rt::WatchReceiver<bool> demand) {
  auto raised = co_await demand.wait_for([](bool value) { return value; });
  if (raised) co_return rt::Waited<void>{};
  // A closed channel must not end this wait, since the race in first_of would take the end for a
  // result. It falls through to a wait that nothing notifies and that only cancellation ends.
  if (raised.error() != rt::WaitError::Closed) co_return rt::waited_error(raised.error());
  rt::Notify never;
  co_return co_await never.notified();
}

boost::asio::awaitable<rt::Waited<void>> forever() {
  rt::Notify never;
  co_return co_await never.notified();
}

// The first of two waits, as a Wake; Stop when the winner was cancelled.
boost::asio::awaitable<Wake> first_of(boost::asio::awaitable<rt::Waited<void>> a, Wake a_wake,
                                      boost::asio::awaitable<rt::Waited<void>> b, Wake b_wake) {
  auto won = co_await rt::race(std::move(a), std::move(b));
  const rt::Waited<void>& result = won.index() == 0 ? std::get<0>(won) : std::get<1>(won);
  if (!result) co_return Wake::Stop;
  co_return won.index() == 0 ? a_wake : b_wake;
}

boost::asio::awaitable<rt::Waited<Wake>> as_waited(boost::asio::awaitable<Wake> wake) {
  // Puts the plain Wake into the Waited form, from which wait_for_wake tells a finished wait from
  // a cancelled one.
  co_return co_await std::move(wake);
}

boost::asio::awaitable<Wake> wait_for_wake(UpdateCore& core, const UpdateFlags& flags, const GateOptions& options,
                                           rt::Duration sleep, bool watch_demand) {
  auto timer_or_retry = first_of(options.clock->sleep_for(sleep), Wake::Slept, core.retry.notified(), Wake::Retry);
  // With the demand unwatched or no flag given, a wait that never finishes takes its place, so the
  // race keeps the same shape.
  auto demand = watch_demand && flags.demanded ? demand_raised(flags.demanded->subscribe()) : forever();
  auto recheck_or_demand = first_of(core.recheck.notified(), Wake::Recheck, std::move(demand), Wake::Demand);
  auto won = co_await rt::race(as_waited(std::move(timer_or_retry)), as_waited(std::move(recheck_or_demand)));
  const rt::Waited<Wake>& wake = won.index() == 0 ? std::get<0>(won) : std::get<1>(won);
  // An error on the outer race and a Stop from an inner one both come out as Stop.
  co_return wake ? *wake : Wake::Stop;
}

bool checked_lately(UpdateCore& core, const GateOptions& options) {
  std::optional<rt::WallTime> last;
  {
    std::lock_guard lock(core.last_check_mutex);
    last = core.last_check;
  }
  if (!last) return false;
  const rt::WallTime now = options.clock->wall_now();
  // With a spacing of 60 seconds, a check 59 seconds ago counts as recent and one 60 seconds ago
  // does not. A clock set back makes now earlier than the last check, and that counts as recent as
  // well.
  return now < *last || now - *last < options.recheck_spacing;
}

}  // namespace

boost::asio::awaitable<void> update_gate_task(std::shared_ptr<UpdateCore> core, UpdateFlags flags,
                                              GateOptions options) {
  // Each pass of the outer loop is one check; the inner loop only sleeps, and may do so several
  // times before it breaks out to the next check.
  for (;;) {
    observe(options, GateEvent::Kind::CheckStarted);
    // A check that found nothing usable is repeated soon whatever the status
    // says: an offline start leaves this build's Unavailable in place.
    const bool answered = co_await fetch_desktop_config(*core, flags, options);
    observe(options, GateEvent::Kind::CheckDone);
    for (;;) {
      const UpdateStatus status = current_update_status(*core);
      // The long sleep needs both a usable answer and a settled status: an answered check with
      // Ready sleeps long, while Idle, or Unavailable after a failed check, sleeps short.
      const bool calm = answered && (std::holds_alternative<Unavailable>(status) ||
                                     std::holds_alternative<UpToDate>(status) || std::holds_alternative<Ready>(status));
      const rt::Duration sleep = calm ? options.long_sleep : options.short_sleep;
      const bool required = core->update_required->load(std::memory_order_acquire);
      observe(options, GateEvent::Kind::Sleeping, sleep);
      // Once an update is required the demand is no longer watched. Its flag stays raised until a
      // check answers that nothing is required, so watching it would end each sleep at once.
      const Wake wake = co_await wait_for_wake(*core, flags, options, sleep, !required);
      if (wake == Wake::Stop) co_return;
      if (wake == Wake::Recheck) {
        observe(options, GateEvent::Kind::Recheck);
        // Stays in the inner loop, where the status is read again and the full sleep starts over;
        // answered still describes the last check.
        if (checked_lately(*core, options)) continue;  // a fresh sleep
      } else if (wake == Wake::Retry) {
        observe(options, GateEvent::Kind::Retry);
      } else if (wake == Wake::Demand) {
        observe(options, GateEvent::Kind::Demand);
        // The requirement is shown at once with the default address and no minimum version. The
        // check that follows can then replace it with the record's own values or lift it.
        enter_update_required(flags, *core, std::nullopt, default_download_url(options.downloads_host),
                              options.hooks);
      } else {
        observe(options, GateEvent::Kind::Woke);
      }
      break;
    }
  }
}

}  // namespace orv::update
