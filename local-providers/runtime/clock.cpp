/*
 * Supplies time and cancellable sleeps from either of two clocks, and converts wall times to Unix
 * seconds and FILETIME counts. RealClock reads the system clocks and sleeps on an Asio timer.
 * ManualClock moves only by advance and set_wall: its sleepers queue by deadline in a shared
 * state, advance completes those that are due, and wait_for_sleepers lets another thread wait
 * until enough of them are queued.
 */
#include "local-providers/runtime/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>

namespace orv::rt {

namespace {

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;  // 100 ns
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kFiletimeUnixOffset = 116'444'736'000'000'000;

class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }

  boost::asio::awaitable<Waited<void>> sleep_until(SteadyTime deadline) override {
    // The timer runs on the steady clock, so setting the system time does not shift a sleep.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return waited_error(WaitError::Cancelled);
    co_return Waited<void>{};
  }
};

SteadyTime saturating_add(SteadyTime t, Duration d) noexcept {
  // A zero or negative duration adds nothing, so such a sleep is due at once.
  if (d <= Duration::zero()) return t;
  // Compared by subtraction because t + d itself could overflow; Duration::max() thus ends at
  // SteadyTime::max().
  if (t > SteadyTime::max() - d) return SteadyTime::max();
  return t + d;
}

}  // namespace

std::int64_t unix_seconds(WallTime t) noexcept {
  // floor rounds down before 1970 as well: half a second before it gives -1, where a plain cast
  // would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::uint64_t filetime(WallTime t) noexcept {
  const std::int64_t ticks = std::chrono::floor<Ticks>(t.time_since_epoch()).count();
  // Times before 1601 have no unsigned count and become 0.
  if (ticks < -kFiletimeUnixOffset) return 0;
  return static_cast<std::uint64_t>(ticks + kFiletimeUnixOffset);
}

WallTime from_filetime(std::uint64_t ft) noexcept {
  using Dur = WallTime::duration;
  // The bounds lie one tick inside the range of WallTime, so converting a clamped value back
  // cannot overflow. With a nanosecond system clock, ft = 0 is -116,444,736,000,000,000 ticks,
  // below `lo`, and gives the earliest time allowed here.
  constexpr std::int64_t lo = std::chrono::duration_cast<Ticks>(Dur::min()).count() + 1;
  constexpr std::int64_t hi = std::chrono::duration_cast<Ticks>(Dur::max()).count() - 1;
  const std::int64_t ticks =
      ft > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? hi
          : static_cast<std::int64_t>(ft) - kFiletimeUnixOffset;
  const std::int64_t clamped = ticks < lo ? lo : (ticks > hi ? hi : ticks);
  return WallTime(std::chrono::duration_cast<Dur>(Ticks(clamped)));
}

boost::asio::awaitable<Waited<void>> Clock::sleep_for(Duration d) { return sleep_until(saturating_add(now(), d)); }

Clock& real_clock() noexcept {
  // Made on first use, so it is ready even for callers that run during static initialisation.
  static RealClock clock;
  return clock;
}

std::size_t ManualClock::State::pending() const {
  std::size_t n = 0;
  for (const auto& [deadline, list] : sleeps) n += list.size();
  return n;
}

ManualClock::ManualClock()
    : ManualClock(SteadyTime(std::chrono::hours(1000)), WallTime(std::chrono::seconds(1'700'000'000))) {}

ManualClock::ManualClock(SteadyTime steady_start, WallTime wall_start) : state_(std::make_shared<State>()) {
  state_->steady = steady_start;
  state_->wall = wall_start;
}

ManualClock::~ManualClock() {
  std::lock_guard lock(state_->mutex);
  // Sleepers still queued end with Closed instead of waiting for an advance that can no longer
  // come.
  for (auto& [deadline, list] : state_->sleeps) list.fail_all(WaitError::Closed);
  state_->sleeps.clear();
}

SteadyTime ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

boost::asio::awaitable<Waited<void>> ManualClock::sleep_until(SteadyTime deadline) {
  auto st = state_;
  // Taken before `st` is moved: the order in which arguments are evaluated is not fixed, so
  // `&st->mutex` might read an empty pointer.
  State* s = st.get();
  return detail::suspend<Waited<void>>(
      std::move(st), &s->mutex,
      [s, deadline](detail::WaitNode<Waited<void>>& node) -> std::optional<Waited<void>> {
        // A deadline already reached completes without queueing; advance uses the same comparison,
        // so a deadline equal to the present time is due in both.
        if (deadline <= s->steady) return Waited<void>{};
        s->sleeps[deadline].push_back(&node);
        // Wakes wait_for_sleepers, which counts the queued nodes again.
        s->changed.notify_all();
        return std::nullopt;
      });
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(state_->mutex);
  state_->steady = saturating_add(state_->steady, d);
  // A negative step moves the wall time back, while the steady time stays where it is.
  state_->wall += std::chrono::duration_cast<WallTime::duration>(d);
  auto& sleeps = state_->sleeps;
  for (auto it = sleeps.begin(); it != sleeps.end();) {
    if (it->first <= state_->steady) {
      it->second.complete_all(Waited<void>{});
    }
    // Also drops lists that are empty because their sleepers left early.
    it = it->second.empty() ? sleeps.erase(it) : std::next(it);
  }
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(state_->mutex);
  // Sleeps are not affected, as their deadlines are steady times.
  state_->wall = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending();
}

void ManualClock::wait_for_sleepers(std::size_t n) const {
  std::unique_lock lock(state_->mutex);
  // Blocks the calling thread, so it must not be the only thread running the coroutines that are
  // expected to sleep. The mutex is released during the wait, which lets them queue.
  state_->changed.wait(lock, [&] { return state_->pending() >= n; });
}

}  // namespace orv::rt
