/*
 * Drives the relay connection as a cycle of attempts. run parks while an update is required,
 * otherwise calls attempt, which loads the stored pairing, connects and returns once the
 * connection is over, and then picks the next step from the outcome. back_off and handle_refusal
 * return false when the loop must stop because a sender or the lock is gone. delay_ and
 * fast_retry_ carry the pacing from one attempt to the next, and the pairing lock is shared with
 * start_device_pairing, so a refused record is not removed while a new one is being written.
 */
#include "local-providers/relay/session/relay_loop_impl.hpp"

namespace orv::relay {
namespace loop_detail {

// Sleeps the back-off delay unless a new pairing or the update flag cuts it
// short. False when the loop must end (a sender is gone).
net::awaitable<bool> Loop::back_off() {
  emit({RelayEvent::Kind::BackOff, delay_});
  net::steady_timer timer(co_await net::this_coro::executor, delay_);
  // Whichever of the three finishes first wins and the others are cancelled; woken.index() follows
  // the order of the operands.
  auto woken = co_await (timer.async_wait(use_tuple) || wake_rx_.changed() ||
                         update_rx_.wait_for([](bool required) { return required; }));
  switch (woken.index()) {
    case 0:
      // Only a full sleep lengthens the delay: with the default timings 5 s becomes 10, 20, 40 and
      // then 60, since 80 is capped. The other two branches go back to the first delay because
      // circumstances have changed.
      delay_ = std::min(delay_ * 2, options_.timings.longest_back_off);
      co_return true;
    case 1:
      delay_ = options_.timings.first_back_off;
      co_return std::get<1>(woken).has_value();
    default:
      delay_ = options_.timings.first_back_off;
      co_return std::get<2>(woken).has_value();
  }
}

net::awaitable<void> Loop::run() {
  for (;;) {
    if (update_required(core_)) {
      emit({RelayEvent::Kind::Parked});
      auto clear = co_await update_rx_.wait_for([](bool required) { return !required; });
      if (!clear) co_return;
      delay_ = options_.timings.first_back_off;
      continue;
    }
    (void)wake_rx_.borrow_and_update();
    AttemptResult result = co_await attempt();
    // A connection ended with code 4403 earns one reconnect without a sleep. A second 4403 in a
    // row flips the flag back to false, so that one backs off, and a different result clears it.
    fast_retry_ = result.outcome == Outcome::Ended && result.close_4403 ? !fast_retry_ : false;
    switch (result.outcome) {
      case Outcome::Update:
        delay_ = options_.timings.first_back_off;
        break;
      case Outcome::Unpaired: {
        set_device_state(core_, DeviceStateCode::Unpaired, std::nullopt);
        emit({RelayEvent::Kind::Unpaired});
        // The update flag is watched too, so that a device without a pairing still gets back to
        // the check that parks the loop.
        auto woken = co_await (wake_rx_.changed() || update_rx_.changed());
        if (woken.index() == 0) {
          if (!std::get<0>(woken)) co_return;
          delay_ = options_.timings.first_back_off;
        } else if (!std::get<1>(woken)) {
          co_return;
        }
        break;
      }
      case Outcome::Refused:
        if (!co_await handle_refusal(result)) co_return;
        break;
      case Outcome::Failed:
        if (!co_await back_off()) co_return;
        break;
      case Outcome::Ended:
        delay_ = options_.timings.first_back_off;
        // The delay was just reset, so an ended connection sleeps the first delay, not one grown
        // by earlier failures.
        if (!fast_retry_ && !co_await back_off()) co_return;
        break;
    }
  }
}

// Decides whether a 403 is final. It is when this device id has already connected during this run,
// or when the pairing is old enough; until then the person may simply not have confirmed yet, so
// the state is Pending and the loop tries again.
net::awaitable<bool> Loop::handle_refusal(const AttemptResult& refused) {
  bool final_refusal = false;
  {
    std::lock_guard lock(core_.confirmed_device_id->mutex);
    final_refusal = core_.confirmed_device_id->id == refused.device_id;
  }
  const std::int64_t now = wall_now();
  // A clock before the Unix epoch gives no usable age, so only the confirmed id can then make the
  // refusal final.
  if (now >= kUnixEpochFiletime) {
    const std::uint64_t seconds = filetime_to_unix_seconds(now);
    // The sum is held at the largest value instead of wrapping, as a wrapped limit would look long
    // past. With paired_at 1000 and an age of 660 the limit is 1660, and second 1660 already
    // counts as final.
    const std::uint64_t limit = refused.paired_at > std::numeric_limits<std::uint64_t>::max() -
                                                        options_.timings.refusal_age_seconds
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : refused.paired_at + options_.timings.refusal_age_seconds;
    if (seconds >= limit) final_refusal = true;
  }
  emit({.kind = RelayEvent::Kind::Refused, .final_refusal = final_refusal});
  if (!final_refusal) {
    set_device_state(core_, DeviceStateCode::Pending, refused.device_id);
    co_return co_await back_off();
  }
  auto guard = co_await core_.pairing_lock->lock();
  if (!guard) co_return false;
  auto stored = load_device_record(*core_.key_store);
  // Compared again under the lock, because a new pairing may have replaced the refused one in the
  // meantime; that newer record must stay.
  if (stored && stored->device_id == refused.device_id) {
    if (!delete_device_record(*core_.key_store)) {
      // Released before the sleep so that a new pairing can go ahead during it. The confirmed id
      // is kept, so the next refusal of this device is final again.
      guard->unlock();
      set_device_state(core_, DeviceStateCode::Pending, refused.device_id);
      co_return co_await back_off();
    }
    emit({RelayEvent::Kind::RecordRemoved});
  }
  {
    std::lock_guard lock(core_.confirmed_device_id->mutex);
    core_.confirmed_device_id->id.reset();
  }
  if (core_.workspace_grants) core_.workspace_grants->revoke_all_grants();
  // The next attempt finds either no record, and the loop waits unpaired, or a newer one, and
  // connects with it.
  co_return true;
}

net::awaitable<AttemptResult> Loop::attempt() {
  AttemptResult result;
  if (update_required(core_)) {
    result.outcome = Outcome::Update;
    co_return result;
  }
  auto record = load_device_record(*core_.key_store);
  if (!record) {
    result.outcome = Outcome::Unpaired;
    co_return result;
  }
  // Copied now because the record is moved into the connection below.
  result.device_id = record->device_id;
  result.paired_at = record->paired_at;
  if (device_state_snapshot(core_).state == DeviceStateCode::Unpaired) {
    set_device_state(core_, DeviceStateCode::Offline, record->device_id);
  }
  emit({RelayEvent::Kind::Attempt});
  auto target = relay_target(relay_socket_url(core_.chat_origin, record->device_id));
  if (!target) co_return result;  // Failed; the state stays as it is
  // The proof names the page address, not the ws or wss form, and GET because a WebSocket upgrade
  // is a GET request.
  auto proof = make_dpop_proof(record->keys, "GET", relay_page_url(core_.chat_origin));
  if (!proof) co_return result;

  ConnectionEnd end;
  if (target->tls) {
    auto pending = connect_and_run_wss(*target, *proof, std::move(*record));
    end = co_await std::move(pending);
  } else {
    auto pending = connect_and_run_ws(*target, *proof, std::move(*record));
    end = co_await std::move(pending);
  }
  const Connect connected = end.connected;
  const int status = end.status;
  AttemptResult over = std::move(end.over);
  // A refusal leaves the device state alone, since handle_refusal sets it. An open connection has
  // already set Offline itself when it ended.
  switch (connected) {
    case Connect::Open:
      over.device_id = result.device_id;
      over.paired_at = result.paired_at;
      co_return over;
    case Connect::Upgrade426:
      emit({.kind = RelayEvent::Kind::ConnectFailed, .status = status});
      set_update_required(core_);
      set_device_state(core_, DeviceStateCode::Offline, result.device_id);
      result.outcome = Outcome::Update;
      co_return result;
    case Connect::Refused403:
      result.outcome = Outcome::Refused;
      co_return result;
    case Connect::TimedOut:
    case Connect::Failed:
      emit({.kind = RelayEvent::Kind::ConnectFailed, .status = status});
      set_device_state(core_, DeviceStateCode::Offline, result.device_id);
      result.outcome = Outcome::Failed;
      co_return result;
  }
  co_return result;
}

// The loop's owner for as long as its coroutine runs.
net::awaitable<void> run_loop(std::shared_ptr<Loop> loop) { co_await loop->run(); }

}  // namespace loop_detail

using loop_detail::Loop;
using loop_detail::query_value;
using loop_detail::replace_first;
using loop_detail::run_loop;

std::string relay_page_url(std::string_view chat_origin) { return std::string(chat_origin) + "/desktop/relay"; }

std::string relay_socket_url(std::string_view chat_origin, std::string_view device_id) {
  // The device id is appended after the replacements, so they cannot touch it.
  std::string socket = replace_first(replace_first(relay_page_url(chat_origin), "https://", "wss://"), "http://", "ws://");
  return socket + "?device_id=" + query_value(device_id);
}

net::awaitable<void> run_relay(RelayCore core, RelayOptions options) {
  auto tls = make_relay_tls_context(options.extra_roots);
  if (!tls) co_return;  // no TLS client can be made: nothing can connect
  // The loop and every activity of its connections run on one strand.
  auto strand = net::make_strand(co_await net::this_coro::executor);
  auto loop = std::make_shared<Loop>(std::move(core), std::move(options), std::move(*tls));
  co_await net::co_spawn(strand, run_loop(std::move(loop)), net::use_awaitable);
}

}  // namespace orv::relay
