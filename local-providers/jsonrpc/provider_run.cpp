/*
 * Bridges a provider's child process and the JSON-RPC channel, before and after a conversation.
 * The pipes are moved out of the process record and handed to Asio descriptors, which own them
 * from then on. Once the run is over, finish_provider_run looks again at a failed outcome: it
 * waits for the exit, reads the error stream's tail and lets that text change the error's kind.
 * Both waits draw on a single time budget.
 */
#include "local-providers/jsonrpc/provider_run.hpp"

#include <fcntl.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local-providers/core/utf8.hpp"
#include "local-providers/http/classify.hpp"
#include "local-providers/runtime/race.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv {
namespace asio = boost::asio;

Result<ProviderStdio> take_stdio(host::ProviderChild& process, std::string_view who) {
  // Both pipes are checked before either is moved, so a failure leaves the process record as it
  // was.
  if (!process.stdin_pipe() || !process.stdout_pipe()) {
    std::string message(who);
    message.append("'s stdio is unavailable");
    return fail(EngineErrorKind::Protocol, message);
  }
  return ProviderStdio{std::move(process.stdin_pipe()), std::move(process.stdout_pipe())};
}

JsonRpcChannel open_channel(const asio::any_io_executor& executor, ProviderStdio stdio, JsonRpcLimits limits) {
  // release() gives up ownership, so each descriptor alone closes its pipe and no descriptor is
  // closed twice.
  return open_channel(asio::posix::stream_descriptor(executor, stdio.input.release()),
                      asio::posix::stream_descriptor(executor, stdio.output.release()), limits);
}

namespace {

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero timeout makes this a pure check that never blocks; a failed poll returns -1 and counts
  // as not readable.
  return ::poll(&p, 1, 0) > 0;
}

// Waits until the descriptor (a pidfd) is readable. The reactor reports
// edges, so the wait is queued first and the descriptor checked after it.
template <class Token>
auto async_wait_readable(asio::posix::stream_descriptor& descriptor, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&descriptor](auto handler) {
        descriptor.async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
        if (readable_now(descriptor.native_handle())) {
          boost::system::error_code ignored;
          // Cancelling completes the queued wait with an error code, so an exit that came before
          // the wait was queued still wakes the caller.
          descriptor.cancel(ignored);
        }
      },
      token);
}

asio::awaitable<void> wait_readable(asio::posix::stream_descriptor& descriptor) {
  // The code is dropped because a cancelled wait may mean the child has already exited; wait_exit
  // asks the child itself afterwards.
  auto [ec] = co_await async_wait_readable(descriptor, asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Whether the child has exited (and is reaped) within `bound`.
asio::awaitable<bool> wait_exit(host::ProviderChild& process, std::chrono::milliseconds bound) {
  process::Child& child = process.process();
  // A child already known to have exited, or one that can be reaped at once, needs no descriptor.
  if (child.status() || child.wait_for(std::chrono::milliseconds(0))) co_return true;
  if (child.pidfd() < 0) co_return false;
  // The stream descriptor closes what it owns, so it gets a duplicate and the child keeps its own
  // pidfd.
  int fd = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return false;
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, fd);
  auto waited = co_await rt::with_timeout(wait_readable(descriptor), bound);
  if (!waited) co_return false;
  co_return child.wait_for(std::chrono::milliseconds(0)).has_value();
}

// The tail once its reader has reached the end of the stream (or the bound
// has passed), read off the runtime's threads.
asio::awaitable<std::string> read_tail(const host::ProviderChild& process, std::chrono::milliseconds bound) {
  std::shared_ptr<host::StderrTail> tail = process.tail();
  if (!tail) co_return std::string();
  // The job holds the shared pointer, so the tail stays alive even if the waiting coroutine goes
  // away first.
  auto job = [tail, bound]() {
    tail->wait_finished(bound);
    return tail->snapshot();
  };
  if (rt::Runtime* runtime = rt::Runtime::current()) {
    auto text = co_await runtime->run_blocking(std::move(job));
    co_return text ? std::move(*text) : std::string();
  }
  // With no current runtime there is no pool to use, so the wait blocks the calling thread for up
  // to `bound`.
  co_return job();
}

}  // namespace

asio::awaitable<Result<std::string>> finish_provider_run(Result<std::string> outcome, host::ProviderChild& process,
                                                         std::chrono::milliseconds exit_wait) {
  if (outcome || outcome.error().kind != EngineErrorKind::Protocol) co_return outcome;
  const auto deadline = std::chrono::steady_clock::now() + exit_wait;
  // This comes before the wait because a child that reads until end of input exits only once the
  // pipe is closed.
  process.stdin_pipe().reset();
  if (co_await wait_exit(process, exit_wait)) process.close_job();
  // The tail gets what the exit wait left over: of 300 ms, an exit after 120 ms leaves about 180
  // ms. An overrun is raised to zero in the call below.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  std::string tail = utf8::lossy(co_await read_tail(process, std::max(left, std::chrono::milliseconds(0))));
  EngineErrorKind kind = classify_failure(tail);
  // Protocol here means the tail told nothing more specific, so the outcome stays as it was.
  if (kind != EngineErrorKind::Protocol) outcome.error().kind = kind;
  co_return outcome;
}

}  // namespace orv
