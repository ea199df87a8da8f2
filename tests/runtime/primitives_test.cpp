/*
 * Smoke checks that the runtime's awaitable primitives complete when their condition is already
 * met or soon will be. The first test leaves a permit in a Notify before anything waits on it. The
 * second takes one task through a watch, a mutex, both channels, a race, a time limit and a
 * blocking job, adding a step for each expected result. A total below 7 shows that something
 * failed, but not which part.
 */
#include <gtest/gtest.h>

#include "local-providers/runtime/async_mutex.hpp"
#include "local-providers/runtime/clock.hpp"
#include "local-providers/runtime/main_thread.hpp"
#include "local-providers/runtime/mpsc.hpp"
#include "local-providers/runtime/notify.hpp"
#include "local-providers/runtime/oneshot.hpp"
#include "local-providers/runtime/race.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "local-providers/runtime/watch.hpp"
#include "tests/runtime/test_support.hpp"

namespace orv::rt {
namespace {

TEST(Notify, PermitBeforeWaitIsKept) {
  Runtime runtime({.task_threads = 2, .blocking_threads = 1});
  Notify n;
  n.notify_one();
  auto r = testing::run_task(runtime, [&]() -> boost::asio::awaitable<Waited<void>> { co_return co_await n.notified(); });
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
}

}  // namespace
}  // namespace orv::rt

namespace orv::rt {
namespace {

TEST(Smoke, EveryPrimitiveCompletesOnce) {
  Runtime runtime({.task_threads = 2, .blocking_threads = 1});
  auto r = testing::run_task(runtime, [&]() -> boost::asio::awaitable<int> {
    int steps = 0;
    auto [wtx, wrx] = watch_channel<int>(0);
    wtx.send(1);
    if (co_await wrx.changed()) ++steps;
    AsyncMutex m;
    if (auto g = co_await m.lock_for(std::chrono::seconds(1))) ++steps;
    auto [otx, orx] = oneshot<int>();
    otx.send(3);
    if (auto v = co_await orx.recv(); v && *v == 3) ++steps;
    auto [mtx, mrx] = mpsc<int>();
    mtx.send(4);
    if (auto v = co_await mrx.recv(); v && *v == 4) ++steps;
    // The only queued value was taken above and mtx is still alive, so the receive stays pending
    // and the 1 ms sleep wins as side 1.
    auto raced = co_await race(mrx.recv(), real_clock().sleep_for(std::chrono::milliseconds(1)));
    if (raced.index() == 1) ++steps;
    auto t = co_await with_timeout(real_clock().sleep_for(std::chrono::hours(1)), std::chrono::milliseconds(1));
    if (!t && t.error() == WaitError::TimedOut) ++steps;
    auto b = co_await runtime.run_blocking([] { return 5; });
    if (b && *b == 5) ++steps;
    co_return steps;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
}

}  // namespace
}  // namespace orv::rt
