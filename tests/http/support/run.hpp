// Runs one coroutine to its end on a fresh io_context (tests only).
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace orv::test {

// Runs the task on a private io_context in the calling thread. The completion handler stores the
// value or the exception in locals, and once run() has no work left they are returned or rethrown.
// `threads` is only a concurrency hint and starts no threads.
template <class T>
T run_coroutine(boost::asio::awaitable<T> task, int threads = 1) {
  boost::asio::io_context io(threads);
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run_coroutine(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace orv::test
