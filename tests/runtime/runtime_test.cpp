// Tasks, their handles, the blocking pool, shutdown and the main-thread hop.
#include "local-providers/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "local-providers/runtime/main_thread.hpp"
#include "local-providers/runtime/notify.hpp"
#include "tests/runtime/test_support.hpp"

namespace orv::rt {
namespace {

using boost::asio::awaitable;
using testing::spin_until;

// Covers how a task can end: with a value, with an exception, or with nothing to return. The
// outcome can be taken from the handle once.
TEST(Runtime, TaskOutcomes) {
  Runtime runtime(testing::small_runtime());
  auto value = testing::run_task(runtime, []() -> awaitable<int> { co_return 7; });
  EXPECT_EQ(value, 7);
  // The exception stays inside the runtime and reaches the handle as Failed; its message is not
  // passed on.
  auto thrown = testing::run_task(runtime, []() -> awaitable<int> {
    throw std::runtime_error("bug");
    co_return 0;
  });
  EXPECT_EQ(thrown, waited_error(WaitError::Failed));
  auto plain = runtime.spawn([]() -> awaitable<void> { co_return; });
  EXPECT_TRUE(plain.wait_blocking().has_value());
  EXPECT_EQ(plain.wait_blocking(), waited_error(WaitError::Closed));  // the outcome was taken
  plain.abort();  // after the end: nothing happens
  // Polled, since the runtime may retire a task slightly after its outcome can be read.
  spin_until([&] { return runtime.live_tasks() == 0; });  // every ended task is retired
}

TEST(Runtime, AnAbortAfterTheTaskReturnedKeepsItsValue) {
  Runtime runtime(testing::small_runtime());
  auto task = runtime.spawn([]() -> awaitable<std::string> { co_return "done"; });
  // Makes sure that the abort really comes after the return; an earlier one could cancel the task.
  spin_until([&] { return task.is_finished(); });
  task.abort();
  EXPECT_EQ(task.wait_blocking(), "done");
}

TEST(Runtime, ALambdasCapturesLiveAsLongAsItsTask) {
  Runtime runtime(testing::small_runtime());
  Notify n;
  // A lambda coroutine reaches its captures through the closure, and this closure is a temporary,
  // so spawn must keep it alive until the task ends. The 200 characters are too long for a
  // string's internal buffer, so a closure freed too early would leave a dangling heap pointer.
  auto task = runtime.spawn([&n, text = std::string(200, 'x')]() -> awaitable<std::size_t> {
    co_await n.notified();
    co_return text.size();  // the closure is still alive here
  });
  spin_until([&] { return n.waiters() == 1; });
  n.notify_one();
  EXPECT_EQ(task.wait_blocking(), 200u);
}

TEST(Runtime, TasksRunInParallelOnTheTaskThreads) {
  // Two threads are the minimum here: each task blocks its thread in the latch, so with one thread
  // the test would hang.
  Runtime runtime({.task_threads = 2, .blocking_threads = 1});
  std::latch both(2);
  auto meet = [&]() -> awaitable<bool> {
    EXPECT_EQ(Runtime::current(), &runtime);
    both.arrive_and_wait();  // returns only if the other task runs at the same time
    co_return true;
  };
  // Passes a started call's awaitable instead of the lambda, so meet itself must outlive both
  // tasks, as it does in this scope.
  auto a = runtime.spawn(meet());
  auto b = runtime.spawn(meet());
  EXPECT_EQ(a.wait_blocking(), true);
  EXPECT_EQ(b.wait_blocking(), true);
  // The test's own thread does not belong to a runtime.
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(Runtime, JoinFromAnotherTaskAndScopedTaskAbortsOnDrop) {
  Runtime runtime(testing::small_runtime());
  Notify never;
  auto inner = runtime.spawn([&]() -> awaitable<int> {
    auto r = co_await never.notified();
    co_return r ? 1 : 2;
  });
  // Must be taken before inner is moved into the outer task; it is the test's remaining hold on
  // the inner task.
  AbortHandle inner_abort = inner.abort_handle();
  auto outer = runtime.spawn([inner = std::move(inner)]() mutable -> awaitable<Waited<int>> { co_return co_await inner.join(); });
  spin_until([&] { return never.waiters() == 1; });
  {
    ScopedTask scope(inner_abort);
  }  // aborts the inner task: its wait gives Cancelled and it returns 2
  // The abort hits the inner task alone. Its wait returns an error, it ends normally with 2, and
  // the outer join receives that value.
  EXPECT_EQ(outer.wait_blocking(), Waited<int>(2));
  EXPECT_TRUE(inner_abort.is_finished());
}

TEST(Runtime, ACancelledBlockingWaitReturnsAtOnceWhileTheJobRunsToItsEnd) {
  Runtime runtime(testing::small_runtime());
  // The latches and the flag are shared with the job, because it goes on running after the
  // coroutine that started it has ended.
  auto started = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto task = runtime.spawn([&]() -> awaitable<Waited<int>> {
    auto job = [started, release, finished] {
      // Runtime::current() is also set on the threads of the blocking pool.
      EXPECT_NE(Runtime::current(), nullptr);
      started->count_down();
      release->wait();
      finished->store(true);
      return 5;
    };
    co_return co_await runtime.run_blocking(std::move(job));
  });
  // Waits until the job is on a pool thread, so the abort meets a running job and not a queued
  // one.
  started->wait();
  task.abort();
  // The wait ended while the job is still blocked.
  EXPECT_EQ(task.wait_blocking(), Waited<Waited<int>>(std::in_place, waited_error(WaitError::Cancelled)));
  EXPECT_FALSE(finished->load());
  // Has to come before shutdown(), which waits for the running job and would otherwise block for
  // good.
  release->count_down();
  runtime.shutdown();  // lets the pool finish what it holds
  EXPECT_TRUE(finished->load());
}

TEST(Runtime, BlockingJobResults) {
  Runtime runtime(testing::small_runtime());
  auto r = testing::run_task(runtime, [&]() -> awaitable<std::string> {
    auto add = [] { return 40 + 2; };
    auto fails = []() -> int { throw std::runtime_error("io"); };
    auto nothing = [] {};
    // The three jobs end with a value, an exception and no value. The exception arrives as Failed
    // in the wait's result and does not unwind the task, so the string reads "42 failed ok".
    auto a = co_await runtime.run_blocking(std::move(add));
    auto b = co_await runtime.run_blocking(std::move(fails));
    auto c = co_await runtime.run_blocking(std::move(nothing));
    co_return std::to_string(a.value_or(-1)) + " " + std::string(wait_error_name(b.error())) + " " +
        (c ? "ok" : "?");
  });
  EXPECT_EQ(r, "42 failed ok");
}

TEST(Runtime, ShutdownAbortsWaitingTasksAndRefusesNewOnes) {
  auto runtime = std::make_unique<Runtime>(testing::small_runtime());
  Notify never;
  std::atomic<bool> cleaned{false};
  struct CleanUp {
    std::atomic<bool>* done;
    ~CleanUp() { done->store(true); }
  };
  auto task = runtime->spawn([&]() -> awaitable<void> {
    CleanUp guard{&cleaned};
    // Shutdown acts like an abort: this wait returns Cancelled and the next one throws, which
    // unwinds the task and runs its guard.
    co_await never.notified();
    co_await never.notified();  // throws: cancelled
  });
  spin_until([&] { return never.waiters() == 1; });
  runtime->shutdown();
  // Read without polling, since shutdown() returns only after the tasks have ended.
  EXPECT_TRUE(cleaned.load());
  EXPECT_EQ(task.wait_blocking(), waited_error(WaitError::Cancelled));
  // Spawning after shutdown still gives a usable handle, already ended as Cancelled, so a caller
  // waiting on it does not hang.
  auto late = runtime->spawn([]() -> awaitable<int> { co_return 1; });
  EXPECT_EQ(late.wait_blocking(), waited_error(WaitError::Cancelled));
  // Destroying a runtime that was already shut down must work too. Doing it here keeps it ahead of
  // the locals that its task referred to.
  runtime.reset();
}

TEST(MainThread, AHopRunsOnTheMainLoopAndReturnsItsResult) {
  Runtime runtime(testing::small_runtime());
  LoopMainThread main_loop;
  const auto main_id = std::this_thread::get_id();
  auto task = runtime.spawn([&]() -> awaitable<Waited<bool>> {
    auto on_main = [&] { return std::this_thread::get_id() == main_id && main_loop.is_main_thread(); };
    auto r = co_await on_main_thread(main_loop, std::move(on_main));
    // Sent from the task once the hop is done; it makes run() below return, without which the test
    // would not get past it.
    main_loop.quit();
    co_return r;
  });
  main_loop.run();  // this thread is the main thread
  EXPECT_EQ(task.wait_blocking(), Waited<Waited<bool>>(true));
  EXPECT_FALSE(main_loop.post([] {}));  // the loop is gone
  // A hop to a loop that has ended reports Closed instead of waiting for a thread that will not
  // run it.
  auto closed = testing::run_task(runtime, [&]() -> awaitable<Waited<int>> {
    auto fn = [] { return 1; };
    co_return co_await on_main_thread(main_loop, std::move(fn));
  });
  EXPECT_EQ(closed, Waited<Waited<int>>(std::in_place, waited_error(WaitError::Closed)));
}

// The loop is not run until the task has ended, so the function is still queued when the abort
// arrives. Cancelling ends the wait but does not take the function back, so whatever it refers to
// must outlive the task, as ran does here.
TEST(MainThread, ACancelledHopStillRunsItsFunctionOnTheMainThread) {
  Runtime runtime(testing::small_runtime());
  LoopMainThread main_loop;
  std::atomic<bool> ran{false};
  std::atomic<bool> parked{false};
  auto task = runtime.spawn([&]() -> awaitable<Waited<void>> {
    auto fn = [&ran] { ran = true; };
    parked = true;
    co_return co_await on_main_thread(main_loop, std::move(fn));
  });
  spin_until([&] { return parked.load(); });
  task.abort();
  EXPECT_EQ(task.wait_blocking(), Waited<Waited<void>>(std::in_place, waited_error(WaitError::Cancelled)));
  EXPECT_FALSE(ran.load());
  // Runs what is queued and returns the number of functions run, here the one left by the
  // cancelled hop.
  EXPECT_EQ(main_loop.run_pending(), 1u);
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace orv::rt
