// The one way runtime code reaches the main (GTK) thread: post a function to
// it through a MainThreadHop, and await the answer through a one-shot.
//
//   rt::Waited<int> answer = co_await rt::on_main_thread(hop, [] { return ask_dialog(); });
//
// The desktop shell provides the GTK implementation (g_main_context_invoke);
// LoopMainThread is a main loop of our own for tests and headless runs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "local-providers/runtime/oneshot.hpp"
#include "local-providers/runtime/waited.hpp"

namespace orv::rt {

class MainThreadHop {
 public:
  virtual ~MainThreadHop() = default;
  // Queues `fn` to run on the main thread; false when the main loop is gone
  // (`fn` is then destroyed without running). Any thread.
  virtual bool post(std::move_only_function<void()> fn) = 0;
  // Whether the calling thread is the main thread.
  virtual bool is_main_thread() const = 0;
};

// Runs `fn()` on the main thread and waits for its result. Cancelled at once
// when the awaiting task is cancelled (`fn` still runs; its result is
// dropped); Closed when the main loop is gone; Failed when `fn` threw.
template <class F>
auto on_main_thread(MainThreadHop& hop, F fn) -> boost::asio::awaitable<Waited<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  auto [tx, rx] = oneshot<Waited<R>>();
  const bool queued = hop.post([tx = std::move(tx), fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        tx.send(Waited<void>{});
      } else {
        tx.send(Waited<R>(fn()));
      }
    } catch (...) {
      tx.send(waited_error(WaitError::Failed));
    }
  });
  if (!queued) co_return waited_error(WaitError::Closed);
  auto r = co_await rx.recv();
  if (!r) co_return waited_error(r.error());
  co_return std::move(*r);
}

// A main loop run by whichever thread calls run(): it runs posted functions
// in order until quit(). The thread that constructs it is the main thread
// until run() is entered.
class LoopMainThread final : public MainThreadHop {
 public:
  LoopMainThread();
  ~LoopMainThread() override;  // drops what is still queued

  bool post(std::move_only_function<void()> fn) override;
  bool is_main_thread() const override;

  // Runs queued functions until quit() is called (functions queued before
  // quit() still run).
  void run();
  // Runs what is queued now, without waiting; returns how many ran.
  std::size_t run_pending();
  // Ends run(); later posts are refused.
  void quit();

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  bool quit_ = false;
  std::thread::id owner_;
};

}  // namespace orv::rt
