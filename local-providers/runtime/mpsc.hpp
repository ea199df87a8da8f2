// An unbounded multi-producer, single-consumer queue. Sending never waits.
// The queue closes when the receiver closes it (or is dropped), when any
// sender calls close(), or when the last sender is dropped; values already
// queued are still received after that.
//
//   auto [tx, rx] = rt::mpsc<Frame>();
//   tx.send(frame);                       // any thread
//   while (auto f = co_await rx.recv()) handle(*f);   // ends with Closed
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "local-providers/runtime/detail/wait_queue.hpp"
#include "local-providers/runtime/waited.hpp"

namespace orv::rt {

template <class T>
class MpscSender;
template <class T>
class MpscReceiver;
template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc();

namespace detail {
template <class T>
struct MpscState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool closed = false;
  WaitList<Waited<void>> waiters;

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    waiters.complete_all(Waited<void>{});
  }
};
}  // namespace detail

template <class T>
class MpscSender {
 public:
  MpscSender() = default;
  MpscSender(const MpscSender& other) : state_(other.state_) { retain(); }
  MpscSender(MpscSender&& other) noexcept = default;
  MpscSender& operator=(const MpscSender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      retain();
    }
    return *this;
  }
  MpscSender& operator=(MpscSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~MpscSender() { release(); }

  // Queues `value`; false (and the value is dropped) once the queue is closed.
  bool send(T value) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->queue.push_back(std::move(value));
    if (auto* node = state_->waiters.pop_front()) node->complete(Waited<void>{});
    return true;
  }

  // Closes the queue for every sender; the receiver still drains it.
  void close() const {
    if (state_) state_->close();
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  friend std::pair<MpscSender<T>, MpscReceiver<T>> mpsc<T>();
  explicit MpscSender(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) { retain(); }
  void retain() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) {
      state->closed = true;
      state->waiters.complete_all(Waited<void>{});
    }
  }
  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
class MpscReceiver {
 public:
  MpscReceiver() = default;
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~MpscReceiver() { close(); }

  // The next value in send order; Closed once the queue is closed and empty;
  // Cancelled when the awaiting task is cancelled. A cancelled receive takes
  // nothing from the queue, so a receive that loses a race loses no value.
  boost::asio::awaitable<Waited<T>> recv() {
    auto state = state_;
    if (!state) co_return waited_error(WaitError::Closed);
    if (auto ready = try_recv()) co_return std::move(*ready);
    for (;;) {
      auto pending = detail::suspend<Waited<void>>(
          state, &state->mutex,
          [s = state.get()](detail::WaitNode<Waited<void>>& node) -> std::optional<Waited<void>> {
            if (!s->queue.empty() || s->closed) return Waited<void>{};
            s->waiters.push_back(&node);
            return std::nullopt;
          });
      auto woken = co_await std::move(pending);
      if (!woken) co_return waited_error(woken.error());
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      std::lock_guard lock(state->mutex);
      if (cs.cancelled() != boost::asio::cancellation_type::none) {
        // Pass the wake-up on so that no queued value is left unseen.
        if (!state->queue.empty()) {
          if (auto* node = state->waiters.pop_front()) node->complete(Waited<void>{});
        }
        co_return waited_error(WaitError::Cancelled);
      }
      if (!state->queue.empty()) {
        T v = std::move(state->queue.front());
        state->queue.pop_front();
        co_return v;
      }
      if (state->closed) co_return waited_error(WaitError::Closed);
    }
  }

  // The next value if one is queued.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return v;
  }

  // Refuses further sends; queued values can still be received.
  void close() {
    if (state_) state_->close();
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  friend std::pair<MpscSender<T>, MpscReceiver<T>> mpsc<T>();
  explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc() {
  auto state = std::make_shared<detail::MpscState<T>>();
  return {MpscSender<T>(state), MpscReceiver<T>(state)};
}

}  // namespace orv::rt
