/*
 * A lock for coroutines whose ownership passes straight from one holder to the next. The state is
 * shared by the AsyncMutex, its guards and its waiting coroutines, so guards outlive the lock
 * object. Its std::mutex covers the flag and the queue for short steps only, never while a
 * coroutine is suspended.
 */
#include "local-providers/runtime/async_mutex.hpp"

#include <boost/asio/this_coro.hpp>

#include "local-providers/runtime/race.hpp"

namespace orv::rt {

void AsyncMutex::Guard::unlock() noexcept {
  // Moving the pointer out makes a second unlock do nothing, and `s` keeps the state alive until
  // its mutex is released.
  if (auto s = std::move(state_)) {
    std::lock_guard lock(s->mutex);
    s->release_locked(s);
  }
}

void AsyncMutex::State::release_locked(const std::shared_ptr<State>& self) {
  if (auto* node = waiters.pop_front()) {
    // As `locked` never drops in between, a newcomer cannot get ahead of the queue.
    node->complete(Waited<Guard>(Guard(self)));  // the lock stays held: handed over
  } else {
    locked = false;
  }
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() {
  std::lock_guard lock(state_->mutex);
  state_->waiters.fail_all(WaitError::Closed);
}

boost::asio::awaitable<Waited<AsyncMutex::Guard>> AsyncMutex::lock() {
  auto st = state_;
  State* s = st.get();
  {
    std::unique_lock lock(s->mutex);
    if (!s->locked) {  // free, so nobody is queued: take it without suspending
      s->locked = true;
      lock.unlock();
      co_return Waited<Guard>(Guard(st));
    }
  }
  auto pending = detail::suspend<Waited<Guard>>(
      st, &s->mutex, [st](detail::WaitNode<Waited<Guard>>& node) -> std::optional<Waited<Guard>> {
        // Tested again because the holder may have released the lock since the check above; a node
        // queued then would have nobody to wake it.
        if (!st->locked) {
          st->locked = true;
          return Waited<Guard>(Guard(st));
        }
        st->waiters.push_back(&node);
        return std::nullopt;
      });
  auto got = co_await std::move(pending);
  if (!got) co_return got;
  // A handover and a cancellation can cross. A cancelled caller must not keep the guard, or those
  // behind it would wait longer for nothing.
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() != boost::asio::cancellation_type::none) {
    got->unlock();  // handed over too late: pass it on
    co_return waited_error(WaitError::Cancelled);
  }
  co_return got;
}

boost::asio::awaitable<Waited<AsyncMutex::Guard>> AsyncMutex::lock_for(Duration limit, Clock& clock) {
  co_return co_await with_timeout(lock(), limit, clock);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  // Enough to respect the queue too, since the lock stays held while anyone waits.
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t AsyncMutex::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace orv::rt
