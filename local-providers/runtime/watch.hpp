// A versioned value that publishes every change. Each send bumps the version
// and wakes every receiver waiting for a version newer than the one it has
// seen; send_if_changed bumps (and wakes) only when the value really differs.
// Dropping (or closing) the sender ends every wait with Closed once the
// receiver has seen the last version.
//
//   auto [tx, rx] = rt::watch_channel<State>(State::Off);
//   tx.send(State::Ready);                      // any thread
//   while (co_await rx.changed()) {             // Closed when tx is gone
//     State now = rx.borrow_and_update();
//   }
//
// The watch's internal lock is held only for the copy or the change itself;
// a caller may send while holding its own lock (take that lock first).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "local-providers/runtime/detail/wait_queue.hpp"
#include "local-providers/runtime/waited.hpp"

namespace orv::rt {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial);

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::size_t receivers = 0;
  WaitList<Waited<void>> waiters;

  // Caller holds `mutex`.
  void publish_locked() {
    ++version;
    waiters.complete_all(Waited<void>{});
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    waiters.complete_all(Waited<void>{});
  }
};
}  // namespace detail

// The one writing side. Move-only; share it through the record that owns it.
// A closed (or moved-from) sender ignores sends; reading it is not allowed.
template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Replaces the value and always wakes the waiters, even when it is equal.
  void send(T value) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    state_->publish_locked();
  }

  // Replaces the value and wakes the waiters only when it differs; returns
  // whether it did.
  bool send_if_changed(T value) const
    requires std::equality_comparable<T>
  {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->value == value) return false;
    state_->value = std::move(value);
    state_->publish_locked();
    return true;
  }

  // Changes the value in place under the watch's lock; always publishes.
  template <class F>
  void send_modify(F&& change) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    std::forward<F>(change)(state_->value);
    state_->publish_locked();
  }

  // Changes the value in place; publishes only when `change` returns true.
  template <class F>
  bool send_if_modified(F&& change) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!std::forward<F>(change)(state_->value)) return false;
    state_->publish_locked();
    return true;
  }

  T snapshot() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // A new receiver that has seen the current version.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

  // Marks the sender gone (as dropping it does): waits end with Closed.
  void close() {
    if (auto state = std::move(state_)) state->close();
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
};

// One reading side with its own "seen" version. Copies start from the same
// seen version and go on independently.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { retain(); }
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    release();
    state_ = std::move(other.state_);
    seen_ = other.seen_;
    return *this;
  }
  ~WatchReceiver() { release(); }

  // Waits until a version newer than the seen one exists, then marks that
  // version seen (read it with borrow_and_update() or snapshot()). Returns at
  // once if one already exists. Closed when the sender is gone and nothing
  // newer is left; Cancelled when the awaiting task is cancelled.
  boost::asio::awaitable<Waited<void>> changed() {
    auto state = state_;
    if (!state) co_return waited_error(WaitError::Closed);
    const std::uint64_t seen = seen_;
    {
      std::lock_guard lock(state->mutex);
      if (state->version != seen) {
        seen_ = state->version;
        co_return Waited<void>{};
      }
    }
    auto pending = detail::suspend<Waited<void>>(
        state, &state->mutex,
        [s = state.get(), seen](detail::WaitNode<Waited<void>>& node) -> std::optional<Waited<void>> {
          if (s->version != seen || s->closed) return Waited<void>{};
          s->waiters.push_back(&node);
          return std::nullopt;
        });
    auto woken = co_await std::move(pending);
    if (!woken) co_return waited_error(woken.error());
    std::lock_guard lock(state->mutex);
    if (state->version == seen) co_return waited_error(WaitError::Closed);
    seen_ = state->version;
    co_return Waited<void>{};
  }

  // Waits until the value satisfies `pred` (tested on the current value
  // first) and returns that value; the version it read is marked seen.
  template <class Pred>
  boost::asio::awaitable<Waited<T>> wait_for(Pred pred) {
    for (;;) {
      {
        auto [value, version] = read();
        seen_ = version;
        if (pred(static_cast<const T&>(value))) co_return std::move(value);
      }
      auto r = co_await changed();
      if (!r) co_return waited_error(r.error());
    }
  }

  // The current value; the seen version is left alone.
  T snapshot() const { return read().first; }
  // The current value, marking its version seen.
  T borrow_and_update() {
    auto [value, version] = read();
    seen_ = version;
    return std::move(value);
  }
  // Whether a version newer than the seen one exists.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  std::uint64_t seen_version() const noexcept { return seen_; }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  // Forgets the seen version so that the next changed() returns at once.
  void mark_unseen() noexcept { seen_ = ~std::uint64_t{0}; }
  // Whether the sender is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    ++state_->receivers;
  }
  std::pair<T, std::uint64_t> read() const {
    std::lock_guard lock(state_->mutex);
    return {state_->value, state_->version};
  }
  void retain() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  void release() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    --state->receivers;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(state);
  return {WatchSender<T>(std::move(state)), std::move(rx)};
}

}  // namespace orv::rt
