// The asynchronous runtime: one multi-threaded io_context that runs every
// command and long-lived task as a C++20 coroutine, and a separate pool for
// blocking work (files, git, libsecret, curl easy calls, pty open and close).
//
// Tasks are boost::asio::awaitable<T> coroutines. Each spawned task runs on a
// strand of its own: its code never runs on two threads at once, while
// different tasks run in parallel.
//
// Cancellation is terminal and cooperative. TaskHandle::abort() (from any
// thread) delivers terminal cancellation to the task's current wait:
//   - every wait of this runtime (Watch, AsyncMutex, Notify, oneshot, mpsc,
//     run_blocking, clocks, race) then ends at once with WaitError::Cancelled;
//   - Asio's own operations end with operation_aborted;
//   - any further co_await in the cancelled task throws operation_aborted
//     (Asio's throw_if_cancelled), which unwinds the task: its RAII guards run.
// So a task simply returns when a wait gives Cancelled, and "dropping" a task
// is abort() plus the RAII guards on its frame. Exceptions never leave the
// runtime: join() reports them as WaitError::Failed.
//
// Example:
//
//   rt::Runtime runtime;                              // 4 task threads, 8 blocking
//   auto [tx, rx] = rt::mpsc<std::string>();
//   rt::TaskHandle<int> task = runtime.spawn(
//       [&runtime, rx = std::move(rx)]() mutable -> boost::asio::awaitable<int> {
//         int n = 0;
//         while (auto line = co_await rx.recv()) {  // ends with Closed or Cancelled
//           auto size = co_await runtime.run_blocking([l = *line] { return l.size(); });
//           if (!size) co_return n;                 // Cancelled: stop here
//           n += static_cast<int>(*size);
//         }
//         co_return n;
//       });
//   tx.send("hello");
//   task.abort();                                   // or: tx.close(), then join
//   rt::Waited<int> n = co_await task.join();       // in another task
//   rt::Waited<int> m = task.wait_blocking();       // or from a plain thread
//
// g++ 12 destroys an aggregate temporary (a lambda with captures, a plain
// struct) that is created inside a co_await expression twice. Name such a
// lambda before awaiting:
//   auto job = [path] { return read_file(path); };           // right
//   auto text = co_await runtime.run_blocking(std::move(job));
//   co_await runtime.run_blocking([path] { ... });            // WRONG on g++ 12
// Temporaries of classes with their own constructors (awaitables, strings,
// shared_ptr) are not affected.
//
// Lambdas passed to spawn() are kept alive until the task ends, so their
// captures are safe to use across co_await (a coroutine lambda invoked and
// dropped at once would leave its captures dangling).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "local-providers/runtime/detail/wait_queue.hpp"
#include "local-providers/runtime/oneshot.hpp"
#include "local-providers/runtime/waited.hpp"

namespace orv::rt {

class Runtime;

using Executor = boost::asio::any_io_executor;

struct RuntimeOptions {
  std::size_t task_threads = 4;      // threads running the io_context
  std::size_t blocking_threads = 8;  // threads of the blocking pool
};

namespace detail {

class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  explicit TaskStateBase(Strand s) : strand_(std::move(s)) {}
  virtual ~TaskStateBase() = default;

  void abort();
  bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  bool abort_requested() const noexcept { return abort_requested_.load(std::memory_order_acquire); }
  // Blocks the calling thread until the task has ended.
  void wait_finished();

  boost::asio::cancellation_signal signal;  // used on the task's strand only
  mutable std::mutex mutex;
  std::condition_variable finished_cv;
  WaitList<Waited<void>> joiners;  // guarded by `mutex`
  std::uint64_t id = 0;

 protected:
  // Caller holds `mutex`; marks the end and wakes joiners.
  void finish_locked();

 private:
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> finished_{false};
  // The task's strand while it runs, guarded by `mutex`; reset at the end, as
  // the state may outlive the runtime.
  std::optional<Strand> strand_;
};

template <class T>
class TaskState final : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;

  // Records the task's outcome (the first one counts) and wakes joiners.
  void finish(Waited<T> r) {
    std::lock_guard lock(mutex);
    if (finished()) return;
    result.emplace(std::move(r));
    finish_locked();
  }
  void fail(WaitError e) {
    std::lock_guard lock(mutex);
    if (finished()) return;
    result.emplace(std::unexpect, e);
    finish_locked();
  }
  std::optional<Waited<T>> take() {
    std::lock_guard lock(mutex);
    std::optional<Waited<T>> r = std::move(result);
    result.reset();
    return r;
  }

  std::optional<Waited<T>> result;  // guarded by `mutex`
};

// Runs the task and records its outcome. The spawn's own completion must
// always be reached, so exceptions are caught here and, once the task has
// ended, a pending cancellation no longer throws.
template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, boost::asio::awaitable<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->finish(Waited<void>{});
    } else {
      T value = co_await std::move(task);
      state->finish(Waited<T>(std::move(value)));
    }
  } catch (...) {
    state->fail(state->abort_requested() ? WaitError::Cancelled : WaitError::Failed);
  }
  co_await boost::asio::this_coro::throw_if_cancelled(false);
}

template <class F>
using AwaitedOf = typename std::invoke_result_t<F&>::value_type;

template <class F>
concept TaskFactory = requires(F& f) {
  { f() } -> std::same_as<boost::asio::awaitable<AwaitedOf<F>>>;
};

}  // namespace detail

// Aborts a task from anywhere; copyable, cheap.
class AbortHandle {
 public:
  AbortHandle() = default;
  // Terminal cancellation of the task (see the top of this file). Any thread;
  // idempotent; nothing happens when the task has ended.
  void abort() const {
    if (state_) state_->abort();
  }
  bool is_finished() const noexcept { return !state_ || state_->finished(); }

 private:
  friend class Runtime;
  template <class T>
  friend class TaskHandle;
  explicit AbortHandle(std::shared_ptr<detail::TaskStateBase> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskStateBase> state_;
};

// The spawner's handle of a task: abort it, learn when it ends, take its
// result. Dropping the handle detaches the task (it keeps running); use
// ScopedTask to abort on drop.
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;

  void abort() const {
    if (state_) state_->abort();
  }
  bool is_finished() const noexcept { return !state_ || state_->finished(); }
  AbortHandle abort_handle() const { return AbortHandle(state_); }

  // Waits for the task to end and takes its outcome: its value, Cancelled when
  // it was aborted before it returned (or this wait itself was cancelled),
  // Failed when it threw, Closed when the outcome was already taken.
  boost::asio::awaitable<Waited<T>> join() {
    auto state = state_;
    if (!state) co_return waited_error(WaitError::Closed);
    auto pending = detail::suspend<Waited<void>>(
        state, &state->mutex,
        [s = state.get()](detail::WaitNode<Waited<void>>& node) -> std::optional<Waited<void>> {
          if (s->finished()) return Waited<void>{};
          s->joiners.push_back(&node);
          return std::nullopt;
        });
    auto woken = co_await std::move(pending);
    if (!woken) co_return waited_error(woken.error());
    auto r = state->take();
    if (!r) co_return waited_error(WaitError::Closed);
    co_return std::move(*r);
  }

  // As join(), blocking the calling thread; never call it on a task thread.
  Waited<T> wait_blocking() {
    if (!state_) return waited_error(WaitError::Closed);
    state_->wait_finished();
    auto r = state_->take();
    if (!r) return waited_error(WaitError::Closed);
    return std::move(*r);
  }

 private:
  friend class Runtime;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

// A task that is aborted when this object is destroyed (the task's own RAII
// guards then run on its strand, shortly after).
class ScopedTask {
 public:
  ScopedTask() = default;
  template <class T>
  explicit ScopedTask(const TaskHandle<T>& task) : abort_(task.abort_handle()) {}
  explicit ScopedTask(AbortHandle h) : abort_(std::move(h)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& other) noexcept {
    if (this != &other) {
      abort_.abort();
      abort_ = std::move(other.abort_);
      other.abort_ = AbortHandle();
    }
    return *this;
  }
  ~ScopedTask() { abort_.abort(); }
  // Lets the task run on after this object is gone.
  AbortHandle release() { return std::exchange(abort_, AbortHandle()); }

 private:
  AbortHandle abort_;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();  // shutdown()

  // The io_context's executor (plain, not a strand).
  Executor executor() noexcept { return io_.get_executor(); }

  // Starts `task` on a strand of its own. After shutdown() has begun the task
  // never runs and its handle reports Cancelled.
  template <class T>
  TaskHandle<T> spawn(boost::asio::awaitable<T> task) {
    auto strand = boost::asio::make_strand(io_);
    auto state = std::make_shared<detail::TaskState<T>>(strand);
    if (!admit(state)) {
      state->fail(WaitError::Cancelled);
      return TaskHandle<T>(std::move(state));
    }
    // run_task has recorded the outcome.
    auto on_end = [this, state, strand](std::exception_ptr) {
      // The slot holds the spawn's cancellation handler and with it the
      // strand: clear it once the coroutine is gone, then let shutdown go on.
      boost::asio::post(strand, [this, state] {
        state->signal.slot().clear();
        retire(*state);
      });
    };
    boost::asio::co_spawn(strand, detail::run_task<T>(state, std::move(task)),
                          boost::asio::bind_cancellation_slot(state->signal.slot(), std::move(on_end)));
    return TaskHandle<T>(std::move(state));
  }

  // Starts `make()`, a callable returning an awaitable; `make` itself is kept
  // alive until the task ends, so a lambda's captures outlive every co_await.
  template <detail::TaskFactory F>
  auto spawn(F make) -> TaskHandle<detail::AwaitedOf<F>> {
    using T = detail::AwaitedOf<F>;
    return spawn<T>([](F f) -> boost::asio::awaitable<T> { co_return co_await f(); }(std::move(make)));
  }

  // Runs `job()` on the blocking pool and waits for its result. A cancelled
  // wait returns Cancelled at once; the job still runs to its end and its
  // result is dropped. Failed when the job threw; Closed when the pool was
  // stopped before the job ran.
  template <class F>
  auto run_blocking(F job) -> boost::asio::awaitable<Waited<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    auto [tx, rx] = oneshot<Waited<R>>();
    boost::asio::post(blocking_, [this, tx = std::move(tx), job = std::move(job)]() mutable {
      CurrentScope scope(this);
      try {
        if constexpr (std::is_void_v<R>) {
          job();
          tx.send(Waited<void>{});
        } else {
          tx.send(Waited<R>(job()));
        }
      } catch (...) {
        tx.send(waited_error(WaitError::Failed));
      }
    });
    auto r = co_await rx.recv();
    if (!r) co_return waited_error(r.error());
    co_return std::move(*r);
  }

  // Aborts every task, waits until all have ended, then stops the task
  // threads and lets the blocking pool finish what it holds. Idempotent.
  // Never call it from a task or blocking thread.
  void shutdown();

  std::size_t task_threads() const noexcept { return threads_.size(); }
  // Tasks spawned and not yet ended.
  std::size_t live_tasks() const;

  // The runtime whose task or blocking thread this is, or nullptr.
  static Runtime* current() noexcept;

 private:
  struct CurrentScope {
    explicit CurrentScope(Runtime* r) noexcept;
    ~CurrentScope();
    Runtime* previous;
  };

  bool admit(const std::shared_ptr<detail::TaskStateBase>& state);
  void retire(const detail::TaskStateBase& state);

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;

  std::mutex shutdown_mutex_;
  mutable std::mutex tasks_mutex_;
  std::condition_variable tasks_done_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<detail::TaskStateBase>> tasks_;
};

}  // namespace orv::rt
