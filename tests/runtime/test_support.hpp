// Helpers shared by the runtime tests.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <thread>
#include <utility>

#include "local-providers/runtime/runtime.hpp"

namespace orv::rt::testing {

// Runs `make()` as a task and blocks until it ends, returning its outcome.
template <class F>
auto run_task(Runtime& runtime, F make) {
  return runtime.spawn(std::move(make)).wait_blocking();
}

// Spins the calling (test) thread until `done()` holds. Used only for states
// that another thread is bound to reach; nothing here measures time.
template <class P>
void spin_until(P done) {
  while (!done()) std::this_thread::yield();
}

inline RuntimeOptions small_runtime() { return {.task_threads = 3, .blocking_threads = 2}; }

}  // namespace orv::rt::testing
