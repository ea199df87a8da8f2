// The one-shot channel and the MPSC queue.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "local-providers/runtime/mpsc.hpp"
#include "local-providers/runtime/notify.hpp"
#include "local-providers/runtime/oneshot.hpp"
#include "local-providers/runtime/race.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "tests/runtime/test_support.hpp"

namespace orv::rt {
namespace {

using boost::asio::awaitable;
using testing::spin_until;

// Uses a unique_ptr to show that the channel moves its value and needs no copy.
TEST(Oneshot, AValueSentFromAPlainThreadArrives) {
  Runtime runtime(testing::small_runtime());
  auto [tx, rx] = oneshot<std::unique_ptr<std::string>>();
  std::atomic<bool> parked{false};
  auto task = runtime.spawn([&parked, rx = std::move(rx)]() mutable -> awaitable<std::string> {
    parked = true;
    auto v = co_await rx.recv();
    // The first star unwraps the wait's result, the second the unique_ptr. On an error the task
    // returns the error's name, which makes the failure message readable.
    co_return v ? **v : std::string(wait_error_name(v.error()));
  });
  // The flag is set just before the receive starts, so the send may come slightly before or after
  // the receiver parks. The value has to arrive in both orders.
  spin_until([&] { return parked.load(); });
  std::thread([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(std::make_unique<std::string>("answer"))); })
      .join();
  auto r = task.wait_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "answer");
}

TEST(Oneshot, EndsOfTheChannel) {
  {  // the sender dropped without sending
    auto [tx, rx] = oneshot<int>();
    // Assigning an empty sender drops the real one, which closes the channel without a value.
    tx = OneshotSender<int>();
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.recv_blocking(), waited_error(WaitError::Closed));
  }
  {  // the receiver dropped first
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    rx = OneshotReceiver<int>();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  {  // only one value, taken once
    auto [tx, rx] = oneshot<int>();
    // An open channel with no value yet gives nothing, not an error.
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_TRUE(tx.send(4));
    // The second send is refused although the first value has not been taken yet: the channel
    // accepts one value in its life, not one at a time.
    EXPECT_FALSE(tx.send(5));
    EXPECT_EQ(rx.recv_blocking(), 4);
    EXPECT_EQ(rx.recv_blocking(), waited_error(WaitError::Closed));
  }
}

// Both sides of the race are ready before it starts: stop holds a permit and the channel holds 9.
// Side 0 wins, and the receive that lost must leave the 9 for the second recv(). A result of -1
// would mean the race had swallowed it.
TEST(Oneshot, ACancelledReceiveLeavesTheValueForTheNextOne) {
  Runtime runtime(testing::small_runtime());
  auto [tx, rx] = oneshot<int>();
  Notify stop;
  stop.notify_one();
  tx.send(9);
  auto r = testing::run_task(runtime, [&, rx = std::move(rx)]() mutable -> awaitable<std::pair<std::size_t, int>> {
    auto raced = co_await race(stop.notified(), rx.recv());
    auto again = co_await rx.recv();
    co_return std::pair<std::size_t, int>{raced.index(), again ? *again : -1};
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 0u);
  EXPECT_EQ(r->second, 9);
}

TEST(Mpsc, ValuesFromManyThreadsArriveInEachSendersOrderAndTheLastSenderClosesIt) {
  Runtime runtime(testing::small_runtime());
  // Each value is a pair of producer number and running index, so the consumer can check the order
  // for each producer separately.
  auto [tx, rx] = mpsc<std::pair<int, int>>();
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  auto consumer = runtime.spawn([rx = std::move(rx)]() mutable -> awaitable<bool> {
    std::vector<int> next(kProducers, 0);
    int total = 0;
    for (;;) {
      auto v = co_await rx.recv();
      // The loop ends with the channel. Success needs both the Closed error and the full 4 * 500 =
      // 2000 values.
      if (!v) co_return v.error() == WaitError::Closed && total == kProducers * kEach;
      // next[p] is the index expected from producer p: after {2, 0} the next pair from producer 2
      // must be {2, 1}. Producers may interleave in any way.
      if (v->second != next[v->first]++) co_return false;
      ++total;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread's closure owns a copy of the sender, which is dropped when the thread is done.
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tx.send({p, i}));
    });
  }
  // If this sender stayed alive, the channel would stay open and the consumer would wait forever
  // after the last value.
  tx = MpscSender<std::pair<int, int>>();  // only the producers' copies are left
  for (auto& t : producers) t.join();
  auto r = consumer.wait_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST(Mpsc, ClosingRefusesSendsButQueuedValuesDrain) {
  Runtime runtime(testing::small_runtime());
  auto [tx, rx] = mpsc<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  // Closing from the receiving side stops new values, while the two already queued must still be
  // delivered before Closed.
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(3));
  EXPECT_EQ(rx.size(), 2u);
  auto r = testing::run_task(runtime, [rx = std::move(rx)]() mutable -> awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) {
        // Stores the error as a negative number, so it cannot be mistaken for a received value;
        // the extra -1 keeps even an enumerator of value 0 below zero.
        got.push_back(-static_cast<int>(v.error()) - 1);
        co_return got;
      }
      got.push_back(*v);
    }
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<int>{1, 2, -static_cast<int>(WaitError::Closed) - 1}));
}

TEST(Mpsc, ASenderCloseWakesAParkedReceiver) {
  Runtime runtime(testing::small_runtime());
  auto [tx, rx] = mpsc<int>();
  std::atomic<bool> parked{false};
  auto task = runtime.spawn([&parked, rx = std::move(rx)]() mutable -> awaitable<Waited<int>> {
    parked = true;
    co_return co_await rx.recv();
  });
  spin_until([&] { return parked.load(); });
  // close() on one copy closes the channel for all senders. That differs from dropping a copy,
  // since tx is still alive here and its later send is refused.
  auto copy = tx;
  copy.close();
  auto r = task.wait_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, waited_error(WaitError::Closed));
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace orv::rt
