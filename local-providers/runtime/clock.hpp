// Time as the runtime sees it: steady time for deadlines and sleeps, wall time
// for records. Everything that waits on time takes a Clock&, so tests drive a
// ManualClock instead of waiting.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "local-providers/runtime/detail/wait_queue.hpp"
#include "local-providers/runtime/waited.hpp"

namespace orv::rt {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Whole seconds since 1970-01-01 UTC (rounded down, also before 1970).
std::int64_t unix_seconds(WallTime t) noexcept;
// 100-nanosecond intervals since 1601-01-01 UTC; 0 for earlier times.
std::uint64_t filetime(WallTime t) noexcept;
// The inverse of filetime().
WallTime from_filetime(std::uint64_t ft) noexcept;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual SteadyTime now() const = 0;
  virtual WallTime wall_now() const = 0;
  std::int64_t unix_now() const { return unix_seconds(wall_now()); }
  std::uint64_t filetime_now() const { return filetime(wall_now()); }

  // Suspends until `deadline` (returns at once when it has passed). Ends with
  // Cancelled at once when the awaiting task is cancelled.
  virtual boost::asio::awaitable<Waited<void>> sleep_until(SteadyTime deadline) = 0;
  boost::asio::awaitable<Waited<void>> sleep_for(Duration d);
};

// The machine's clocks; sleeps use an Asio steady timer on the awaiting
// coroutine's executor.
Clock& real_clock() noexcept;

// A clock that moves only when told to. Sleepers wake when advance() carries
// the steady time to their deadline. Thread-safe.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary steady time and at 2023-11-14 22:13:20 UTC
  // (Unix 1700000000) on the wall.
  ManualClock();
  ManualClock(SteadyTime steady_start, WallTime wall_start);
  ~ManualClock() override;  // pending sleeps end with Closed

  SteadyTime now() const override;
  WallTime wall_now() const override;
  boost::asio::awaitable<Waited<void>> sleep_until(SteadyTime deadline) override;

  // Moves steady and wall time forward by `d` and wakes every sleeper whose
  // deadline is reached.
  void advance(Duration d);
  // Sets the wall time alone (a clock jump); sleepers are not affected.
  void set_wall(WallTime t);

  // Number of pending sleeps.
  std::size_t sleepers() const;
  // Blocks the calling thread (a test's, never a runtime thread) until at
  // least `n` sleeps are pending.
  void wait_for_sleepers(std::size_t n) const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    SteadyTime steady;
    WallTime wall;
    std::map<SteadyTime, detail::WaitList<Waited<void>>> sleeps;
    std::size_t pending() const;
  };
  std::shared_ptr<State> state_;
};

}  // namespace orv::rt
