// The fair lock, the one-permit notify and the watch, driven from real
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "local-providers/runtime/async_mutex.hpp"
#include "local-providers/runtime/notify.hpp"
#include "local-providers/runtime/race.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "local-providers/runtime/watch.hpp"
#include "tests/runtime/test_support.hpp"

namespace orv::rt {
namespace {

using boost::asio::awaitable;
using testing::spin_until;

// A log that several tasks append to.
struct Order {
  std::mutex mutex;
  std::vector<int> seen;
  void add(int i) {
    std::lock_guard lock(mutex);
    seen.push_back(i);
  }
  std::vector<int> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Queues one task per id on `m` (each after the previous one is parked); each
// records its id when it gets the lock.
std::vector<TaskHandle<Waited<void>>> queue_lockers(Runtime& runtime, AsyncMutex& m, Order& order,
                                                    const std::vector<int>& ids) {
  std::vector<TaskHandle<Waited<void>>> tasks;
  for (int id : ids) {
    const std::size_t before = m.waiters();
    tasks.push_back(runtime.spawn([&m, &order, id]() -> awaitable<Waited<void>> {
      auto guard = co_await m.lock();
      if (!guard) co_return waited_error(guard.error());
      order.add(id);
      co_return Waited<void>{};
    }));
    spin_until([&] { return m.waiters() == before + 1; });
  }
  return tasks;
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  Runtime runtime(testing::small_runtime());
  AsyncMutex m;
  Order order;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());  // held
  std::vector<int> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(i);
  auto tasks = queue_lockers(runtime, m, order, ids);
  held->unlock();
  for (auto& t : tasks) EXPECT_TRUE(t.wait_blocking().has_value());
  EXPECT_EQ(order.get(), ids);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, ACancelledAcquireNeitherHoldsTheLockNorMovesOthers) {
  Runtime runtime(testing::small_runtime());
  AsyncMutex m;
  Order order;
  auto held = m.try_lock();
  auto tasks = queue_lockers(runtime, m, order, {0, 1, 2, 3});
  tasks[1].abort();
  tasks[2].abort();
  auto r1 = tasks[1].wait_blocking();
  ASSERT_TRUE(r1.has_value());  // the task returned the wait's own result
  EXPECT_EQ(*r1, waited_error(WaitError::Cancelled));
  auto r2 = tasks[2].wait_blocking();
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(*r2, waited_error(WaitError::Cancelled));
  EXPECT_EQ(m.waiters(), 2u);
  EXPECT_TRUE(m.is_locked());  // still the first holder's
  held->unlock();
  EXPECT_TRUE(tasks[0].wait_blocking().has_value());
  EXPECT_TRUE(tasks[3].wait_blocking().has_value());
  EXPECT_EQ(order.get(), (std::vector<int>{0, 3}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, ATimedAcquireGivesUpWithoutDisturbingTheQueue) {
  Runtime runtime(testing::small_runtime());
  ManualClock clock;
  AsyncMutex m;
  Order order;
  auto held = m.try_lock();
  auto first = queue_lockers(runtime, m, order, {0});
  auto timed = runtime.spawn([&]() -> awaitable<Waited<void>> {
    auto guard = co_await m.lock_for(std::chrono::seconds(5), clock);
    if (!guard) co_return waited_error(guard.error());
    order.add(1);
    co_return Waited<void>{};
  });
  clock.wait_for_sleepers(1);
  spin_until([&] { return m.waiters() == 2; });
  auto last = queue_lockers(runtime, m, order, {2});
  clock.advance(std::chrono::seconds(4));
  EXPECT_EQ(clock.sleepers(), 1u);  // not due yet
  clock.advance(std::chrono::seconds(1));
  auto r = timed.wait_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, waited_error(WaitError::TimedOut));
  EXPECT_EQ(m.waiters(), 2u);
  held->unlock();
  EXPECT_TRUE(first[0].wait_blocking().has_value());
  EXPECT_TRUE(last[0].wait_blocking().has_value());
  EXPECT_EQ(order.get(), (std::vector<int>{0, 2}));
}

TEST(AsyncMutex, GuardsSerialiseWorkAcrossThreads) {
  Runtime runtime({.task_threads = 4, .blocking_threads = 1});
  AsyncMutex m;
  long counter = 0;  // guarded by m only
  std::vector<TaskHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(runtime.spawn([&]() -> awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto guard = co_await m.lock();
        if (!guard) co_return;
        const long seen = counter;
        co_await real_clock().sleep_for(Duration::zero());  // yield while holding it
        counter = seen + 1;
      }
    }));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.wait_blocking().has_value());
  EXPECT_EQ(counter, 8 * 200);
}

TEST(AsyncMutex, DestroyingTheMutexEndsPendingAcquiresWithClosed) {
  Runtime runtime(testing::small_runtime());
  auto m = std::make_unique<AsyncMutex>();
  auto held = m->try_lock();
  auto task = runtime.spawn([&m]() -> awaitable<Waited<AsyncMutex::Guard>> { co_return co_await m->lock(); });
  spin_until([&] { return m->waiters() == 1; });
  m.reset();
  auto r = task.wait_blocking();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), WaitError::Closed);
  held->unlock();  // the guard outlives its mutex safely
}

TEST(Notify, ANotifyBeforeTheWaitIsKept) {
  Runtime runtime(testing::small_runtime());
  Notify n;
  n.notify_one();
  auto r = testing::run_task(runtime, [&]() -> awaitable<Waited<void>> { co_return co_await n.notified(); });
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  EXPECT_FALSE(n.try_take());
}

TEST(Notify, ThreeNotifiesGiveOnePermit) {
  Runtime runtime(testing::small_runtime());
  Notify n;
  std::thread([&] {
    n.notify_one();
    n.notify_one();
    n.notify_one();
  }).join();
  std::atomic<int> woken{0};
  auto task = runtime.spawn([&]() -> awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      if (!co_await n.notified()) co_return;
      ++woken;
    }
  });
  spin_until([&] { return woken == 1 && n.waiters() == 1; });  // the second wait is parked
  EXPECT_FALSE(n.try_take());
  n.notify_one();
  EXPECT_TRUE(task.wait_blocking().has_value());
  EXPECT_EQ(woken, 2);
}

TEST(Notify, NotifyOneWakesOneWaiterInOrderAndNotifyWaitersWakesAll) {
  Runtime runtime(testing::small_runtime());
  Notify n;
  Order order;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(runtime.spawn([&, i]() -> awaitable<void> {
      if (co_await n.notified()) order.add(i);
    }));
    spin_until([&] { return n.waiters() == static_cast<std::size_t>(i) + 1; });
  }
  n.notify_one();
  EXPECT_TRUE(tasks[0].wait_blocking().has_value());
  EXPECT_EQ(order.get(), std::vector<int>{0});
  EXPECT_EQ(n.waiters(), 2u);
  n.notify_waiters();
  EXPECT_TRUE(tasks[1].wait_blocking().has_value());
  EXPECT_TRUE(tasks[2].wait_blocking().has_value());
  auto seen = order.get();
  std::sort(seen.begin() + 1, seen.end());  // the two woken together may record in either order
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(n.try_take());  // notify_waiters stores nothing
}

TEST(Watch, AWaiterWakesOnASameValueSendButNotOnAnUnchangedSendIfChanged) {
  Runtime runtime(testing::small_runtime());
  auto [tx, rx] = watch_channel<int>(5);
  std::atomic<bool> parked{false};
  auto task = runtime.spawn([&, rx = rx]() mutable -> awaitable<std::pair<std::uint64_t, int>> {
    parked = true;
    auto r = co_await rx.changed();
    if (!r) co_return std::pair<std::uint64_t, int>{0, -1};
    co_return std::pair<std::uint64_t, int>{rx.seen_version(), rx.borrow_and_update()};
  });
  spin_until([&] { return parked.load(); });
  EXPECT_FALSE(tx.send_if_changed(5));
  EXPECT_EQ(tx.version(), 0u);
  EXPECT_FALSE(rx.has_changed());
  tx.send(5);  // the same value, still a change
  auto r = task.wait_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 1u);  // woken by the plain send, not by send_if_changed
  EXPECT_EQ(r->second, 5);
  EXPECT_TRUE(tx.send_if_changed(6));
  EXPECT_EQ(tx.version(), 2u);
  EXPECT_TRUE(rx.has_changed());
}

TEST(Watch, EveryReceiverSeesTheChangeAndTheSenderGoingAway) {
  Runtime runtime(testing::small_runtime());
  auto [tx, rx] = watch_channel<std::string>("off");
  std::vector<TaskHandle<std::vector<std::string>>> tasks;
  std::atomic<int> parked{0};
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(runtime.spawn([&parked, rx = rx]() mutable -> awaitable<std::vector<std::string>> {
      std::vector<std::string> seen;
      ++parked;
      while (co_await rx.changed()) seen.push_back(rx.borrow_and_update());
      seen.push_back(rx.is_closed() ? "closed" : "?");
      co_return seen;
    }));
  }
  spin_until([&] { return parked == 4; });
  std::thread([&, tx = std::move(tx)]() mutable {
    tx.send("ready");
    // Dropping the sender closes the watch after the last value.
  }).join();
  for (auto& t : tasks) {
    auto r = t.wait_blocking();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->back(), "closed");
    // A receiver that parked after the send sees no change, only the close.
    EXPECT_LE(r->size(), 2u);
    if (r->size() == 2) {
      EXPECT_EQ((*r)[0], "ready");
    }
  }
  EXPECT_EQ(rx.snapshot(), "ready");
}

TEST(Watch, ANewerVersionIsDeliveredBeforeTheClose) {
  Runtime runtime(testing::small_runtime());
  auto [tx, rx] = watch_channel<int>(0);
  tx.send(1);
  tx.close();
  auto r = testing::run_task(runtime, [rx = rx]() mutable -> awaitable<std::vector<int>> {
    std::vector<int> codes;
    auto first = co_await rx.changed();
    codes.push_back(first ? rx.borrow_and_update() : -1);
    auto second = co_await rx.changed();
    codes.push_back(second ? 100 : static_cast<int>(second.error()));
    co_return codes;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<int>{1, static_cast<int>(WaitError::Closed)}));
  tx.send(2);  // a closed sender ignores sends
  EXPECT_EQ(rx.snapshot(), 1);
}

TEST(Watch, WaitForReturnsTheFirstMatchingValueAndModifyPublishes) {
  Runtime runtime(testing::small_runtime());
  auto [tx, rx] = watch_channel<int>(0);
  std::atomic<bool> parked{false};
  auto task = runtime.spawn([&, rx = rx]() mutable -> awaitable<Waited<int>> {
    parked = true;
    co_return co_await rx.wait_for([](const int& v) { return v >= 3; });
  });
  spin_until([&] { return parked.load(); });
  for (int i = 0; i < 5; ++i) tx.send_modify([](int& v) { ++v; });
  EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
  auto r = task.wait_blocking();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_GE(**r, 3);
  EXPECT_EQ(tx.version(), 5u);
  EXPECT_EQ(tx.receiver_count(), 1u);  // the task's copy is gone with the task
}

}  // namespace
}  // namespace orv::rt
