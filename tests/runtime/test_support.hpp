// Helpers shared by the runtime tests.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "local-providers/runtime/runtime.hpp"

namespace orv::rt::testing {

// Runs `make()` as a task and blocks until it ends, returning its outcome.
template <class F>
auto run_task(Runtime& runtime, F make) {
  return runtime.spawn(std::move(make)).wait_blocking();
}

}  // namespace orv::rt::testing
