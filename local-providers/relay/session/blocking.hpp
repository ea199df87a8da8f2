// Runs blocking work (curl easy calls) off the awaiting task: on the
// runtime's blocking pool when there is one, else on a thread of its own.
#pragma once

#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "local-providers/runtime/oneshot.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv::relay::detail {

template <class F>
boost::asio::awaitable<rt::Waited<std::invoke_result_t<F&>>> run_off_task(F job) {
  using R = std::invoke_result_t<F&>;
  if (rt::Runtime* runtime = rt::Runtime::current()) {
    auto pending = runtime->run_blocking(std::move(job));
    co_return co_await std::move(pending);
  }
  auto [tx, rx] = rt::oneshot<R>();
  // The thread owns the job and the sender; a cancelled wait leaves it to end alone.
  std::thread([tx = std::move(tx), job = std::move(job)]() mutable { tx.send(job()); }).detach();
  co_return co_await rx.recv();
}

}  // namespace orv::relay::detail
