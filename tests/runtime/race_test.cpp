// Races and time limits: the loser is cancelled and has finished its clean-up
// when the race returns, and a wait that loses consumes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "local-providers/runtime/async_mutex.hpp"
#include "local-providers/runtime/clock.hpp"
#include "local-providers/runtime/mpsc.hpp"
#include "local-providers/runtime/notify.hpp"
#include "local-providers/runtime/race.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "tests/runtime/test_support.hpp"

namespace orv::rt {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::spin_until;

struct CleanUp {
  std::atomic<bool>* done;
  ~CleanUp() { done->store(true); }
};

// The loser takes the lock and parks on never, and the winner ends once go is notified. The race
// may not return before the loser's coroutine is fully unwound, with its guard run and its lock
// released.
TEST(Race, TheLosersGuardsHaveRunWhenTheRaceReturns) {
  Runtime runtime(testing::small_runtime());
  Notify never;
  Notify go;
  AsyncMutex m;
  std::atomic<bool> cleaned{false};
  auto task = runtime.spawn([&]() -> awaitable<std::string> {
    // The lock is free, so the loser gets it at once and then waits for something that does not
    // come; cancellation is its way out.
    auto loser = [&]() -> awaitable<int> {
      CleanUp guard{&cleaned};
      auto lock = co_await m.lock();  // held by the loser until it is dropped
      if (!lock) co_return -1;
      auto r = co_await never.notified();
      co_return r ? 1 : 2;
    };
    auto winner = [&]() -> awaitable<std::string> {
      co_await go.notified();
      co_return "winner";
    };
    auto raced = co_await race(loser(), winner());
    // Checked in the task itself, right as the race returns.
    if (!cleaned.load()) co_return "guard not run";
    if (m.is_locked()) co_return "lock still held";
    co_return raced.index() == 1 ? std::get<1>(raced) : "wrong side";
  });
  // Lets the winner go only when the loser holds the lock and the winner is parked, so there is
  // really something to clean up.
  spin_until([&] { return m.is_locked() && go.waiters() == 1; });
  go.notify_one();
  auto r = task.wait_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "winner");
}

TEST(Race, VoidSidesAndTheFirstSideWinningAtOnce) {
  Runtime runtime(testing::small_runtime());
  Notify never;
  auto r = testing::run_task(runtime, [&]() -> awaitable<std::size_t> {
    // This side ends without suspending, so the race is decided with no outside event.
    auto quick = []() -> awaitable<void> { co_return; };
    auto raced = co_await race(quick(), never.notified());
    co_return raced.index();
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(never.waiters(), 0u);  // the loser's wait was taken out
}

TEST(Race, AnExceptionOfTheWinnerReachesTheCaller) {
  Runtime runtime(testing::small_runtime());
  Notify never;
  auto r = testing::run_task(runtime, [&]() -> awaitable<std::string> {
    // The unreachable co_return makes the lambda a coroutine, so the exception appears when the
    // race awaits it and not when thrower() is called.
    auto thrower = []() -> awaitable<int> {
      throw std::runtime_error("boom");
      co_return 0;
    };
    // Catching it inside the task shows that the race rethrows to its caller; left uncaught, it
    // would end the task as Failed.
    try {
      co_await race(thrower(), never.notified());
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "boom");
}

// In the three tests below the winning side wakes the losing side's wait and
// ends in the same step, so the loser is cancelled after its wait completed:
// what it was handed must not be lost.
TEST(Race, AReceiveWokenForALostRaceLeavesTheValueQueued) {
  Runtime runtime(testing::small_runtime());
  auto [tx, rx] = mpsc<int>();
  Notify go;
  std::atomic<bool> parked{false};
  auto task = runtime.spawn([&, rx = std::move(rx)]() mutable -> awaitable<std::pair<std::size_t, int>> {
    auto winner = [&]() -> awaitable<void> {
      co_await go.notified();
      // The send wakes the parked receive, but the winner ends before the loser gets to resume.
      // The 7 must therefore still be in the queue.
      tx.send(7);
    };
    auto loser = [&]() -> awaitable<Waited<int>> {
      // Shows that the loser has started; go.waiters() below does the same for the winner.
      parked = true;
      co_return co_await rx.recv();
    };
    auto raced = co_await race(winner(), loser());
    // Reads from the same receiver after the race. A lost value would leave this wait pending, as
    // tx is still open.
    auto next = co_await rx.recv();
    co_return std::pair<std::size_t, int>{raced.index(), next ? *next : -1};
  });
  spin_until([&] { return parked.load() && go.waiters() == 1; });
  go.notify_one();
  auto r = task.wait_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 0u);
  EXPECT_EQ(r->second, 7);
}

TEST(Race, ALockHandedToTheLoserIsPassedOn) {
  Runtime runtime(testing::small_runtime());
  AsyncMutex m;
  Notify go;
  // Holding the lock from outside forces the m.lock() in the race to queue.
  auto held = m.try_lock();
  auto task = runtime.spawn([&]() -> awaitable<std::size_t> {
    auto winner = [&]() -> awaitable<void> {
      co_await go.notified();
      held->unlock();  // hands the lock to the loser's queued acquire
    };
    auto raced = co_await race(winner(), m.lock());
    co_return raced.index();
  });
  spin_until([&] { return m.waiters() == 1 && go.waiters() == 1; });
  go.notify_one();
  auto r = task.wait_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  // The lock was given to an acquire whose race was lost, so no one received a guard for it. It
  // must have been released again, or the mutex would stay locked for good.
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

TEST(Race, ANotifyTakenByTheLoserIsPassedOn) {
  Runtime runtime(testing::small_runtime());
  Notify n;
  Notify go;
  auto task = runtime.spawn([&]() -> awaitable<std::size_t> {
    auto winner = [&]() -> awaitable<void> {
      co_await go.notified();
      n.notify_one();  // wakes the loser's wait
    };
    // The notification goes to a wait that then loses. With no other waiter to pass it to, it must
    // turn back into a stored permit, which try_take() finds below.
    auto raced = co_await race(winner(), n.notified());
    co_return raced.index();
  });
  spin_until([&] { return n.waiters() == 1 && go.waiters() == 1; });
  go.notify_one();
  auto r = task.wait_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(n.try_take());  // the permit survived the lost race
}

// Both sides change a plain long on a runtime with four threads. This is sound only if a race runs
// its sides on one strand; a thread sanitizer would report it otherwise.
TEST(Race, SidesNeverRunInParallel) {
  Runtime runtime({.task_threads = 4, .blocking_threads = 1});
  long shared = 0;  // touched by both sides without a lock
  auto r = testing::run_task(runtime, [&]() -> awaitable<long> {
    auto side = [&](int n) -> awaitable<int> {
      for (int i = 0; i < n; ++i) {
        ++shared;
        // Suspends after each increment, giving the other side and other threads a chance to step
        // in.
        co_await real_clock().sleep_for(Duration::zero());
      }
      co_return n;
    };
    co_await race(side(300), side(300));
    co_return shared;
  });
  ASSERT_TRUE(r.has_value());
  // The race ends when one side has made its 300 increments. How far the other got is not fixed,
  // so only the lower bound can be checked.
  EXPECT_GE(*r, 300);
}

TEST(WithTimeout, GivesTheResultOrTimedOutOnTheGivenClock) {
  Runtime runtime(testing::small_runtime());
  ManualClock clock;
  Notify n;
  auto timed = runtime.spawn([&]() -> awaitable<Waited<void>> { co_return co_await with_timeout(n.notified(), 10s, clock); });
  // The timer must be registered before the clock moves; otherwise its 10 s would count from the
  // new time and the limit would not be reached.
  clock.wait_for_sleepers(1);
  clock.advance(10s);
  auto r = timed.wait_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, waited_error(WaitError::TimedOut));
  // The wait that timed out has left the queue, so the notify_one() below is kept as a permit and
  // not spent on a dead waiter.
  EXPECT_EQ(n.waiters(), 0u);

  n.notify_one();
  auto in_time = testing::run_task(runtime, [&]() -> awaitable<Waited<void>> {
    co_return co_await with_timeout(n.notified(), 10s, clock);
  });
  ASSERT_TRUE(in_time.has_value());
  EXPECT_TRUE(in_time->has_value());
  EXPECT_EQ(clock.sleepers(), 0u);  // the timer side was cancelled

  // An awaitable of a plain int gets its result wrapped as Waited<int>, so that a timeout can be
  // reported. The waits above already return a Waited, and theirs is not wrapped twice.
  auto plain = testing::run_task(runtime, [&]() -> awaitable<Waited<int>> {
    auto seven = []() -> awaitable<int> { co_return 7; };
    co_return co_await with_timeout(seven(), 1s, clock);
  });
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, 7);
}

TEST(WithTimeout, RealTimerExpires) {
  Runtime runtime(testing::small_runtime());
  Notify never;
  auto r = testing::run_task(runtime, [&]() -> awaitable<Waited<void>> {
    // Without a clock argument the limit runs on real time.
    co_return co_await with_timeout(never.notified(), 1ms);
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, waited_error(WaitError::TimedOut));
}

}  // namespace
}  // namespace orv::rt
