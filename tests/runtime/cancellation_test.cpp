// Every wait of the runtime ends at once, with Cancelled, when the task that
// awaits it is aborted, and the task's RAII guards run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <string>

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

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::spin_until;

// Everything a wait below may block on; nothing here ever completes a wait.
struct Blockers {
  // Taking the mutex here makes the lock waits queue behind held instead of succeeding at once.
  explicit Blockers(Runtime& r) : runtime(r) { held = mutex.try_lock(); }
  ~Blockers() { job_release->count_down(); }  // lets a blocking job end
  Runtime& runtime;
  // Time on this clock moves when a test advances it, and nothing here does, so its one-hour waits
  // stay pending.
  ManualClock clock;
  Notify notify;
  Notify sleeper_wake;
  AsyncMutex mutex;
  // Declared after the mutex and so destroyed before it: the guard must not outlive the lock it
  // releases.
  std::optional<AsyncMutex::Guard> held;
  // Both ends of the three channels are stored, so no wait ends early with Closed because its
  // sender was dropped.
  std::pair<WatchSender<int>, WatchReceiver<int>> watch = watch_channel<int>(0);
  std::pair<OneshotSender<int>, OneshotReceiver<int>> once = oneshot<int>();
  std::pair<MpscSender<int>, MpscReceiver<int>> queue = mpsc<int>();
  LoopMainThread main_thread;  // never run
  // Shared with the blocking job, which may still be returning from the latch after this object is
  // gone.
  std::shared_ptr<std::latch> job_release = std::make_shared<std::latch>(1);
  TaskHandle<void> sleeper;
};

// A wait reduced to "how did it end".
using Wait = std::function<awaitable<Waited<void>>(Blockers&)>;

// Drops the value and keeps the error, so waits with different result types all fit the one Wait
// signature.
template <class T>
Waited<void> outcome(const Waited<T>& r) {
  if (r) return {};
  return waited_error(r.error());
}

struct Case {
  const char* name;
  Wait wait;
};

awaitable<Waited<void>> wait_watch(Blockers& b) { co_return co_await b.watch.second.changed(); }
awaitable<Waited<void>> wait_lock(Blockers& b) { co_return outcome(co_await b.mutex.lock()); }
awaitable<Waited<void>> wait_timed_lock(Blockers& b) { co_return outcome(co_await b.mutex.lock_for(1h, b.clock)); }
awaitable<Waited<void>> wait_notify(Blockers& b) { co_return co_await b.notify.notified(); }
awaitable<Waited<void>> wait_oneshot(Blockers& b) { co_return outcome(co_await b.once.second.recv()); }
awaitable<Waited<void>> wait_mpsc(Blockers& b) { co_return outcome(co_await b.queue.second.recv()); }
awaitable<Waited<void>> wait_manual_sleep(Blockers& b) { co_return co_await b.clock.sleep_for(1h); }
// The real clock cannot be held still, so the length of the sleep is what keeps this wait pending
// during the test.
awaitable<Waited<void>> wait_real_sleep(Blockers&) { co_return co_await real_clock().sleep_for(24h); }
awaitable<Waited<void>> wait_blocking_job(Blockers& b) {
  // The job blocks a pool thread that an abort cannot interrupt. The destructor of Blockers opens
  // the latch; since the test declares the runtime before Blockers, that happens before the
  // runtime is torn down.
  auto job = [release = b.job_release] { release->wait(); };
  co_return co_await b.runtime.run_blocking(std::move(job));
}
awaitable<Waited<void>> wait_main_thread(Blockers& b) {
  auto fn = [] { return 1; };
  co_return outcome(co_await on_main_thread(b.main_thread, std::move(fn)));
}
awaitable<Waited<void>> wait_race(Blockers& b) {
  // Neither side can complete on its own. The two sides have different result types, so the second
  // goes through outcome() to match the first.
  auto r = co_await race(b.notify.notified(), b.queue.second.recv());
  co_return r.index() == 0 ? std::get<0>(r) : outcome(std::get<1>(r));
}
awaitable<Waited<void>> wait_timeout(Blockers& b) { co_return co_await with_timeout(b.notify.notified(), 1h, b.clock); }
awaitable<Waited<void>> wait_join(Blockers& b) { co_return co_await b.sleeper.join(); }

class EveryWait : public ::testing::TestWithParam<Case> {};

// Runs one wait inside a task, aborts the task once it is parked, and checks two layers: the task
// itself returned normally, and the wait inside it reported Cancelled. The guard in the coroutine
// must have run as well.
TEST_P(EveryWait, EndsAtOnceWithCancelledWhenItsTaskIsAborted) {
  Runtime runtime(testing::small_runtime());
  Blockers b(runtime);
  b.sleeper = runtime.spawn([&b]() -> awaitable<void> { co_await b.sleeper_wake.notified(); });
  // Taken up front, so the sleeper can be ended below whatever wait_join did with b.sleeper.
  AbortHandle sleeper = b.sleeper.abort_handle();
  std::atomic<bool> parked{false};
  std::atomic<bool> cleaned{false};
  struct CleanUp {
    std::atomic<bool>* done;
    ~CleanUp() { done->store(true); }
  };
  const Wait wait = GetParam().wait;
  auto task = runtime.spawn([&]() -> awaitable<Waited<void>> {
    CleanUp guard{&cleaned};
    // The flag and the wait's start happen in one step of the task's strand,
    // and the abort is delivered on that strand, so the wait is pending when
    // the abort arrives.
    parked = true;
    co_return co_await wait(b);
  });
  spin_until([&] { return parked.load(); });
  task.abort();
  auto r = task.wait_blocking();
  // An empty outer result would mean the abort unwound the task at this await instead of letting
  // the wait return its error.
  ASSERT_TRUE(r.has_value()) << "the task did not return the wait's result";
  EXPECT_EQ(*r, waited_error(WaitError::Cancelled));
  EXPECT_TRUE(cleaned.load());
  sleeper.abort();  // it uses `b`: let it end first
  spin_until([&] { return sleeper.is_finished(); });
}

// The last argument names each instance after its case, so a failure shows "watch" or "lock"
// instead of an index. Names must be unique and hold only letters, digits and underscores. A new
// kind of wait needs a coroutine above and an entry here.
INSTANTIATE_TEST_SUITE_P(Runtime, EveryWait,
                         ::testing::Values(Case{"watch", wait_watch}, Case{"lock", wait_lock},
                                           Case{"timed_lock", wait_timed_lock}, Case{"notify", wait_notify},
                                           Case{"oneshot", wait_oneshot}, Case{"mpsc", wait_mpsc},
                                           Case{"manual_sleep", wait_manual_sleep}, Case{"real_sleep", wait_real_sleep},
                                           Case{"run_blocking", wait_blocking_job},
                                           Case{"main_thread", wait_main_thread}, Case{"race", wait_race},
                                           Case{"with_timeout", wait_timeout}, Case{"join", wait_join}),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Shows the second stage of an abort. The wait that was pending returns Cancelled as a value, so
// the task may still clean up, but the next await throws. The code after it is skipped, the guard
// runs during unwinding, and the task has no value to return.
TEST(Cancellation, AFurtherAwaitInAnAbortedTaskUnwindsIt) {
  Runtime runtime(testing::small_runtime());
  Notify n;
  std::atomic<bool> parked{false};
  std::atomic<bool> cleaned{false};
  std::atomic<bool> reached_end{false};
  struct CleanUp {
    std::atomic<bool>* done;
    ~CleanUp() { done->store(true); }
  };
  auto task = runtime.spawn([&]() -> awaitable<int> {
    CleanUp guard{&cleaned};
    parked = true;
    auto first = co_await n.notified();  // Cancelled
    (void)first;
    co_await n.notified();  // throws: the task is cancelled
    reached_end = true;
    co_return 1;
  });
  spin_until([&] { return parked.load(); });
  task.abort();
  // Here Cancelled is the outcome of the task itself, not a value it returned as in the
  // parameterised test above.
  EXPECT_EQ(task.wait_blocking(), waited_error(WaitError::Cancelled));
  EXPECT_TRUE(cleaned.load());
  EXPECT_FALSE(reached_end.load());
}

}  // namespace
}  // namespace orv::rt
