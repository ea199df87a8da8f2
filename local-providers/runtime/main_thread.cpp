/*
 * Any thread appends functions to a mutex-guarded queue, and one thread takes them out, blocking
 * in run() or as a single batch in run_pending(). Functions run with the mutex released, so they
 * may call post() or quit() themselves.
 */
#include "local-providers/runtime/main_thread.hpp"

namespace orv::rt {

LoopMainThread::LoopMainThread() : owner_(std::this_thread::get_id()) {}

LoopMainThread::~LoopMainThread() {
  // Outlives the lock, so captured objects are destroyed with the mutex free.
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    dropped.swap(queue_);
  }
}

bool LoopMainThread::post(std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return false;
    queue_.push_back(std::move(fn));
  }
  wake_.notify_one();
  return true;
}

bool LoopMainThread::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return owner_ == std::this_thread::get_id();
}

void LoopMainThread::run() {
  std::unique_lock lock(mutex_);
  owner_ = std::this_thread::get_id();
  for (;;) {
    wake_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    // Testing the queue rather than quit_ drains what was posted before quit().
    if (queue_.empty()) return;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

std::size_t LoopMainThread::run_pending() {
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    owner_ = std::this_thread::get_id();
    batch.swap(queue_);
  }
  // Anything these functions post lands in queue_ for a later call.
  for (auto& fn : batch) fn();
  return batch.size();
}

void LoopMainThread::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

}  // namespace orv::rt
