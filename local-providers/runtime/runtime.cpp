#include "local-providers/runtime/runtime.hpp"

#include <algorithm>

namespace orv::rt {

namespace {
thread_local Runtime* t_current = nullptr;
}  // namespace

namespace detail {

void TaskStateBase::abort() {
  if (abort_requested_.exchange(true, std::memory_order_acq_rel)) return;
  // Posted under the lock: a task that has not finished keeps its runtime
  // alive, so the strand is valid here.
  std::lock_guard lock(mutex);
  if (finished()) return;
  // The signal belongs to the task's strand; the task may have ended by the
  // time this runs.
  boost::asio::post(*strand_, [self = shared_from_this()] {
    if (!self->finished()) self->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

void TaskStateBase::wait_finished() {
  std::unique_lock lock(mutex);
  finished_cv.wait(lock, [&] { return finished(); });
}

void TaskStateBase::finish_locked() {
  finished_.store(true, std::memory_order_release);
  strand_.reset();
  joiners.complete_all(Waited<void>{});
  finished_cv.notify_all();
}

}  // namespace detail

Runtime::CurrentScope::CurrentScope(Runtime* r) noexcept : previous(t_current) { t_current = r; }
Runtime::CurrentScope::~CurrentScope() { t_current = previous; }

Runtime* Runtime::current() noexcept { return t_current; }

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(std::max<std::size_t>(1, options.task_threads))),
      work_(boost::asio::make_work_guard(io_)),
      blocking_(std::max<std::size_t>(1, options.blocking_threads)) {
  const std::size_t n = std::max<std::size_t>(1, options.task_threads);
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      CurrentScope scope(this);
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A plain handler threw; tasks never do (their exceptions end up in
          // join()). Keep the thread serving.
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::admit(const std::shared_ptr<detail::TaskStateBase>& state) {
  std::lock_guard lock(tasks_mutex_);
  if (stopping_) return false;
  state->id = next_id_++;
  tasks_.emplace(state->id, state);
  return true;
}

void Runtime::retire(const detail::TaskStateBase& state) {
  std::lock_guard lock(tasks_mutex_);
  tasks_.erase(state.id);
  if (tasks_.empty()) tasks_done_.notify_all();
}

std::size_t Runtime::live_tasks() const {
  std::lock_guard lock(tasks_mutex_);
  return tasks_.size();
}

void Runtime::shutdown() {
  std::lock_guard once(shutdown_mutex_);
  std::vector<std::shared_ptr<detail::TaskStateBase>> live;
  {
    std::lock_guard lock(tasks_mutex_);
    if (stopped_) return;
    stopping_ = true;
    for (auto& [id, weak] : tasks_) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->abort();
  live.clear();
  {
    std::unique_lock lock(tasks_mutex_);
    tasks_done_.wait(lock, [&] { return tasks_.empty(); });
  }
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.join();
  std::lock_guard lock(tasks_mutex_);
  stopped_ = true;
}

}  // namespace orv::rt
