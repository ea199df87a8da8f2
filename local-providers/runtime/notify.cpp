/*
 * Waiters and one stored permit share a mutex-guarded state. A wait completes with true when it
 * used up a notify_one() and with false after notify_waiters(), so a cancelled notified() knows
 * whether it has a wake-up to hand on.
 */
#include "local-providers/runtime/notify.hpp"

#include <boost/asio/this_coro.hpp>

namespace orv::rt {

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() {
  std::lock_guard lock(state_->mutex);
  state_->waiters.fail_all(WaitError::Closed);
}

void Notify::State::notify_one_locked() {
  if (auto* node = waiters.pop_front()) {
    node->complete(Waited<bool>(true));
  } else {
    permit = true;
  }
}

void Notify::notify_one() {
  std::lock_guard lock(state_->mutex);
  state_->notify_one_locked();
}

void Notify::notify_waiters() {
  std::lock_guard lock(state_->mutex);
  state_->waiters.complete_all(Waited<bool>(false));
}

bool Notify::try_take() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->permit, false);
}

std::size_t Notify::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

boost::asio::awaitable<Waited<void>> Notify::notified() {
  // Keeps the state alive if the Notify is destroyed during the wait.
  auto st = state_;
  State* s = st.get();
  if (try_take()) co_return Waited<void>{};
  auto pending = detail::suspend<Waited<bool>>(
      st, &s->mutex, [s](detail::WaitNode<Waited<bool>>& node) -> std::optional<Waited<bool>> {
        // Checked again under the lock that links the node: a notify_one() arriving after
        // try_take() found no waiter and left its permit here.
        if (std::exchange(s->permit, false)) return Waited<bool>(true);
        s->waiters.push_back(&node);
        return std::nullopt;
      });
  auto woken = co_await std::move(pending);
  if (!woken) co_return waited_error(woken.error());
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() != boost::asio::cancellation_type::none) {
    // With A and B waiting, one notify_one() pops A; if A is cancelled before resuming, B is woken
    // instead.
    if (*woken) {
      std::lock_guard lock(s->mutex);
      s->notify_one_locked();
    }
    co_return waited_error(WaitError::Cancelled);
  }
  co_return Waited<void>{};
}

}  // namespace orv::rt
