// A channel for exactly one value. Dropping the sender without sending closes
// it; dropping the receiver makes send() report false.
//
//   auto [tx, rx] = rt::oneshot<int>();
//   std::thread([tx = std::move(tx)]() mutable { tx.send(42); }).detach();
//   rt::Waited<int> v = co_await rx.recv();   // 42, or Closed, or Cancelled
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "local-providers/runtime/detail/wait_queue.hpp"
#include "local-providers/runtime/waited.hpp"

namespace orv::rt {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable ready;  // for recv_blocking
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList<Waited<void>> waiters;

  void sender_done() {
    std::lock_guard lock(mutex);
    sender_gone = true;
    waiters.complete_all(Waited<void>{});
    ready.notify_all();
  }
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Hands `value` over; false (and the value is dropped) when the receiver is
  // gone or this sender was already used.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) return false;
    state->value.emplace(std::move(value));
    state->waiters.complete_all(Waited<void>{});
    state->ready.notify_all();
    return true;
  }

  // Whether the receiver is gone (a send would be dropped).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

  // Closes without a value: the receiver sees Closed.
  void close() {
    if (auto state = std::move(state_)) state->sender_done();
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, Closed when the sender is gone without sending (or the value
  // was already taken), Cancelled when the awaiting task is cancelled. A
  // cancelled receive leaves the value in place for a later one.
  boost::asio::awaitable<Waited<T>> recv() {
    auto state = state_;
    if (!state) co_return waited_error(WaitError::Closed);
    if (auto ready = try_recv()) co_return std::move(*ready);
    for (;;) {
      auto pending = detail::suspend<Waited<void>>(
          state, &state->mutex,
          [s = state.get()](detail::WaitNode<Waited<void>>& node) -> std::optional<Waited<void>> {
            if (s->value || s->sender_gone) return Waited<void>{};
            s->waiters.push_back(&node);
            return std::nullopt;
          });
      auto woken = co_await std::move(pending);
      if (!woken) co_return waited_error(woken.error());
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return waited_error(WaitError::Cancelled);
      std::lock_guard lock(state->mutex);
      if (state->value) {
        T v = std::move(*state->value);
        state->value.reset();
        co_return v;
      }
      if (state->sender_gone) co_return waited_error(WaitError::Closed);
    }
  }

  // Blocks the calling thread (never a runtime thread) until the value comes
  // or the sender is gone.
  Waited<T> recv_blocking() {
    if (!state_) return waited_error(WaitError::Closed);
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->value || state_->sender_gone; });
    if (!state_->value) return waited_error(WaitError::Closed);
    T v = std::move(*state_->value);
    state_->value.reset();
    return v;
  }

  // The value if it has come; nullopt otherwise.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    std::optional<T> v = std::move(state_->value);
    state_->value.reset();
    return v;
  }

  // Whether no value can come any more (sender gone and nothing waiting).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->sender_gone && !state_->value;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (auto state = std::move(state_)) {
      std::lock_guard lock(state->mutex);
      state->receiver_gone = true;
      state->value.reset();
    }
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace orv::rt
