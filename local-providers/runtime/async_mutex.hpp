// A fair asynchronous lock: waiters get it in the order they asked. An
// acquire that is cancelled (or times out) leaves the queue as it was and
// never holds the lock. Never hold a std::mutex across co_await; hold this.
//
//   rt::AsyncMutex calls;
//   auto guard = co_await calls.lock();         // Waited<AsyncMutex::Guard>
//   if (!guard) co_return;                      // Cancelled
//   ...                                         // the lock is held here
//   // ~Guard releases it and hands it to the next waiter.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "local-providers/runtime/clock.hpp"
#include "local-providers/runtime/detail/wait_queue.hpp"
#include "local-providers/runtime/waited.hpp"

namespace orv::rt {

class AsyncMutex {
  struct State;

 public:
  // Ownership of the lock; releasing it (destruction, unlock()) hands the lock
  // straight to the first waiter. An empty Guard owns nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    void unlock() noexcept;
    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) noexcept : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();  // pending acquires end with Closed; outstanding guards stay valid

  // Waits for the lock in arrival order. Cancelled when the awaiting task is
  // cancelled (the lock is then not held and the queue keeps its order).
  boost::asio::awaitable<Waited<Guard>> lock();
  // As lock(), giving up with TimedOut after `limit` on `clock`.
  boost::asio::awaitable<Waited<Guard>> lock_for(Duration limit, Clock& clock = real_clock());
  // The lock if it is free and nobody is queued for it.
  std::optional<Guard> try_lock();

  bool is_locked() const;
  std::size_t waiters() const;

 private:
  struct State {
    std::mutex mutex;
    bool locked = false;
    detail::WaitList<Waited<Guard>> waiters;
    // Hands the lock to the first waiter or frees it. Caller holds `mutex`.
    void release_locked(const std::shared_ptr<State>& self);
  };
  std::shared_ptr<State> state_;
};

}  // namespace orv::rt
