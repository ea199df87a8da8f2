// Wall-time conversions and the manual clock.
#include "local-providers/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "local-providers/runtime/runtime.hpp"
#include "tests/runtime/test_support.hpp"

namespace orv::rt {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// A FILETIME counts steps of 100 ns from the start of 1601, so 1970 is at 116444736000000000.
// Adding 1700000000 s adds 17000000000000000 steps.
TEST(WallTime, UnixSecondsAndFiletime) {
  struct Row {
    WallTime t;
    std::int64_t unix;
    std::uint64_t ft;
  };
  // In the third row 1234567 ns makes 12345 whole steps and the last 67 ns are cut off. In the
  // fourth, half a second before 1970 is second -1, and 5000000 steps are subtracted.
  const std::vector<Row> rows = {
      {WallTime{}, 0, 116'444'736'000'000'000ull},
      {WallTime(1'700'000'000s), 1'700'000'000, 133'444'736'000'000'000ull},
      {WallTime(1'700'000'000s + 1234567ns), 1'700'000'000, 133'444'736'000'012'345ull},
      {WallTime(-500ms), -1, 116'444'735'995'000'000ull},  // before 1970 rounds down
      {WallTime(-9'000'000'000s), -9'000'000'000, 26'444'736'000'000'000ull},  // 1684
  };
  for (const auto& row : rows) {
    EXPECT_EQ(unix_seconds(row.t), row.unix);
    EXPECT_EQ(filetime(row.t), row.ft);
  }
  // The way back gives 1234500 ns, not 1234567, since the 67 ns were lost in the first conversion.
  EXPECT_EQ(from_filetime(133'444'736'000'012'345ull), WallTime(1'700'000'000s + 1234500ns));
  EXPECT_EQ(filetime(from_filetime(116'444'736'000'000'000ull)), 116'444'736'000'000'000ull);
  // Far outside what the system clock holds: clamped, not wrapped.
  EXPECT_LT(from_filetime(0), WallTime{});
  EXPECT_GT(from_filetime(~0ull), WallTime(1'700'000'000s));
}

TEST(ManualClock, AdvanceWakesOnlyTheSleepersThatAreDueInDeadlineOrder) {
  Runtime runtime(testing::small_runtime());
  ManualClock clock(SteadyTime(100h), WallTime(1'700'000'000s));
  EXPECT_EQ(clock.unix_now(), 1'700'000'000);
  std::vector<TaskHandle<SteadyTime>> tasks;
  // The sleeps start in an order that differs from their deadlines, so waking them by start order
  // would fail the test.
  for (auto d : {3s, 1s, 2s}) {
    tasks.push_back(runtime.spawn([&clock, d]() -> awaitable<SteadyTime> {
      co_await clock.sleep_for(d);
      co_return clock.now();
    }));
  }
  // All three must be registered before time moves; a sleep begun after advance() would count from
  // the later time and stay asleep.
  clock.wait_for_sleepers(3);
  clock.advance(2s);
  // The 1 s sleeper also reads 100h + 2s, because the clock had already moved the whole way when
  // the task resumed.
  EXPECT_EQ(tasks[1].wait_blocking(), SteadyTime(100h + 2s));
  EXPECT_EQ(tasks[2].wait_blocking(), SteadyTime(100h + 2s));
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(clock.unix_now(), 1'700'000'002);  // wall time moves along
  // Sleeps depend on the steady time, so this jump neither wakes nor delays the one that is left.
  clock.set_wall(WallTime(5s));                  // a jump of the wall clock only
  EXPECT_EQ(clock.unix_now(), 5);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1s);
  EXPECT_EQ(tasks[0].wait_blocking(), SteadyTime(100h + 3s));
  // A deadline already passed returns at once.
  auto past = testing::run_task(runtime, [&]() -> awaitable<Waited<void>> { co_return co_await clock.sleep_until(SteadyTime(1h)); });
  // The outer result belongs to the task, the inner one to the sleep; both must be successes.
  EXPECT_EQ(past, Waited<Waited<void>>(Waited<void>{}));
}

TEST(ManualClock, DestroyingTheClockEndsItsSleepsWithClosed) {
  Runtime runtime(testing::small_runtime());
  auto clock = std::make_unique<ManualClock>();
  auto task = runtime.spawn([&clock]() -> awaitable<Waited<void>> { co_return co_await clock->sleep_for(1h); });
  clock->wait_for_sleepers(1);
  clock.reset();
  // std::in_place puts the error into the inner result: the task ended normally and returned the
  // Closed it got from its sleep.
  EXPECT_EQ(task.wait_blocking(), Waited<Waited<void>>(std::in_place, waited_error(WaitError::Closed)));
}

TEST(RealClock, SleepsAndSaturatesHugeDurations) {
  Runtime runtime(testing::small_runtime());
  EXPECT_GT(real_clock().unix_now(), 1'600'000'000);
  auto r = testing::run_task(runtime, []() -> awaitable<Waited<void>> { co_return co_await real_clock().sleep_for(1ms); });
  EXPECT_EQ(r, Waited<Waited<void>>(Waited<void>{}));
  ManualClock clock;
  // Adding the largest duration to the current time would overflow. The deadline has to stop at
  // the far end instead of wrapping into the past, where the sleep would end at once.
  auto never = runtime.spawn([&clock]() -> awaitable<Waited<void>> { co_return co_await clock.sleep_for(Duration::max()); });
  clock.wait_for_sleepers(1);
  clock.advance(1000h);
  EXPECT_EQ(clock.sleepers(), 1u);  // no overflow to a past deadline
  // The sleep cannot end by itself, so the task is aborted before the clock it refers to goes out
  // of scope.
  never.abort();
  EXPECT_EQ(never.wait_blocking(), Waited<Waited<void>>(std::in_place, waited_error(WaitError::Cancelled)));
}

}  // namespace
}  // namespace orv::rt
