// Running two awaitables at once and taking the first result.
//
// race(a, b) starts both on the caller's strand (so they never run truly in
// parallel with each other or with the caller), takes whichever
// completes first, cancels the other with terminal cancellation and waits for
// it to finish, so every RAII guard the loser held has been released when
// race returns. The loser's result is dropped. Waits of this runtime that lose
// a race consume nothing (a receive leaves its value queued, a notify is
// passed on, a lock handed over is released).
//
//   auto r = co_await rt::race(rx.recv(), stop.notified());
//   if (r.index() == 0) { /* std::get<0>(r) is the Waited<T> of recv */ }
//
//   auto v = co_await rt::with_timeout(rx.recv(), 5s);   // Waited<T>, TimedOut
//
// Cancelling the task that awaits a race cancels both sides; the race then
// returns whichever side ended first (usually with Cancelled). If the winning
// side threw, race rethrows that exception in the caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "local-providers/runtime/clock.hpp"
#include "local-providers/runtime/detail/wait_queue.hpp"
#include "local-providers/runtime/waited.hpp"

namespace orv::rt {

// The value a side of a race gives: T, or std::monostate for void.
template <class T>
using Raced = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

template <class A, class B>
struct RaceState {
  using Result = std::variant<Raced<A>, Raced<B>>;
  using Strand = boost::asio::any_io_executor;  // a strand

  explicit RaceState(Strand s) : strand(std::move(s)) {}

  Strand strand;
  // Touched only on `strand`.
  boost::asio::cancellation_signal signals[2];
  bool started[2] = {false, false};
  bool cancel_requested[2] = {false, false};
  bool done[2] = {false, false};
  bool decided = false;
  std::optional<Result> result;
  std::exception_ptr error;
  // The caller's wait for both sides to end; guarded by `mutex`.
  std::mutex mutex;
  int remaining = 2;
  WaitNode<Waited<void>>* caller = nullptr;

  // A side is only signalled once its body runs: a coroutine cancelled
  // before it starts would end without reporting.
  void cancel_side(int i) {
    if (done[i]) return;
    if (started[i]) {
      signals[i].emit(boost::asio::cancellation_type::terminal);
    } else {
      cancel_requested[i] = true;
    }
  }
  template <std::size_t I, class V>
  void decide(V&& v) {
    if (decided) return;
    decided = true;
    result.emplace(std::in_place_index<I>, std::forward<V>(v));
    cancel_side(1 - static_cast<int>(I));
  }
  void fail(int i, std::exception_ptr e) {
    if (decided) return;
    decided = true;
    error = std::move(e);
    cancel_side(1 - i);
  }
  void side_done(int i) {
    done[i] = true;
    WaitNode<Waited<void>>* node = nullptr;
    {
      std::lock_guard lock(mutex);
      if (--remaining == 0) node = std::exchange(caller, nullptr);
    }
    if (node != nullptr) node->complete(Waited<void>{});
  }
};

// The strand the two sides run on: the caller's own strand when it has one
// (a task's), else a new strand over the caller's executor.
inline boost::asio::any_io_executor race_strand(const boost::asio::any_io_executor& parent) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (parent.target<boost::asio::strand<IoExecutor>>() != nullptr) return parent;
  if (const auto* io = parent.target<IoExecutor>()) return boost::asio::make_strand(*io);
  return boost::asio::make_strand(parent);
}

template <std::size_t I, class T, class State>
boost::asio::awaitable<void> race_side(std::shared_ptr<State> st, boost::asio::awaitable<T> side) {
  st->started[I] = true;
  if (!st->decided) {  // else the other side won before this one started
    if (st->cancel_requested[I]) st->signals[I].emit(boost::asio::cancellation_type::terminal);
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(side);
        st->template decide<I>(std::monostate{});
      } else {
        auto v = co_await std::move(side);
        st->template decide<I>(std::move(v));
      }
    } catch (...) {
      st->fail(static_cast<int>(I), std::current_exception());
    }
  }
  // The side has ended; make sure its end is reported even when cancelled.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
}

// The caller's cancellation is passed to both sides; the caller keeps waiting
// until both have ended.
template <class State>
class ForwardCancel {
 public:
  explicit ForwardCancel(std::shared_ptr<State> st) : st_(std::move(st)) {}
  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    boost::asio::dispatch(st_->strand, [st = st_] {
      st->cancel_side(0);
      st->cancel_side(1);
    });
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace detail

template <class A, class B>
boost::asio::awaitable<std::variant<Raced<A>, Raced<B>>> race(boost::asio::awaitable<A> a,
                                                               boost::asio::awaitable<B> b) {
  using State = detail::RaceState<A, B>;
  auto parent = co_await boost::asio::this_coro::executor;
  auto st = std::make_shared<State>(detail::race_strand(parent));
  auto pending = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Waited<void>)>(
      [st, a = std::move(a), b = std::move(b)](auto handler) mutable {
        using Handler = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto op = std::make_unique<detail::WaitOp<Waited<void>, Handler>>(std::move(handler));
        if (slot.is_connected()) slot.template emplace<detail::ForwardCancel<State>>(st);
        {
          std::lock_guard lock(st->mutex);
          st->caller = op.release();
        }
        boost::asio::co_spawn(st->strand, detail::race_side<0>(st, std::move(a)),
                              boost::asio::bind_cancellation_slot(
                                  st->signals[0].slot(), [st](std::exception_ptr) { st->side_done(0); }));
        boost::asio::co_spawn(st->strand, detail::race_side<1>(st, std::move(b)),
                              boost::asio::bind_cancellation_slot(
                                  st->signals[1].slot(), [st](std::exception_ptr) { st->side_done(1); }));
      },
      boost::asio::use_awaitable);
  co_await std::move(pending);
  if (st->error) std::rethrow_exception(st->error);
  co_return std::move(*st->result);
}

namespace detail {
template <class T>
struct Flatten {
  using type = T;
};
template <class U>
struct Flatten<Waited<U>> {
  using type = U;
};
}  // namespace detail

// What with_timeout gives for an awaitable of T: Waited<U> stays Waited<U>,
// any other T becomes Waited<T>.
template <class T>
using Timed = Waited<typename detail::Flatten<T>::type>;

// Runs `op` with a time limit on `clock`: its result, or TimedOut once
// `limit` has passed (`op` is then cancelled and has finished its clean-up).
template <class T>
boost::asio::awaitable<Timed<T>> with_timeout(boost::asio::awaitable<T> op, Duration limit,
                                              Clock& clock = real_clock()) {
  auto r = co_await race(std::move(op), clock.sleep_for(limit));
  if (r.index() == 1) {
    const Waited<void>& slept = std::get<1>(r);
    co_return waited_error(slept ? WaitError::TimedOut : slept.error());
  }
  if constexpr (std::is_void_v<T>) {
    co_return Timed<T>{};
  } else {
    co_return Timed<T>(std::move(std::get<0>(r)));
  }
}

}  // namespace orv::rt
