// A one-permit wake-up. notify_one() wakes the first waiter or, with nobody
// waiting, stores a single permit that the next notified() takes at once;
// any number of notifies while nobody waits leave that one permit.
//
//   rt::Notify wake;
//   wake.notify_one();                    // any thread
//   co_await wake.notified();             // returns at once: the permit was kept
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>

#include "local-providers/runtime/detail/wait_queue.hpp"
#include "local-providers/runtime/waited.hpp"

namespace orv::rt {

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();  // pending waits end with Closed

  // Wakes the longest waiter, or stores the permit if nobody waits.
  void notify_one();
  // Wakes every current waiter; stores no permit.
  void notify_waiters();

  // Takes the permit, or waits for a notify. Cancelled when the awaiting task
  // is cancelled; a waiter that was woken and cancelled before it ran passes
  // its wake-up on, so no notify is lost.
  boost::asio::awaitable<Waited<void>> notified();

  // Takes the permit if it is stored.
  bool try_take();

  std::size_t waiters() const;

 private:
  struct State {
    std::mutex mutex;
    bool permit = false;
    // A waiter's value says whether it was woken by notify_one (a permit it
    // must pass on if it is cancelled before it runs).
    detail::WaitList<Waited<bool>> waiters;
    void notify_one_locked();
  };
  std::shared_ptr<State> state_;
};

}  // namespace orv::rt
