// run_provider_command on the asynchronous runtime: the blocking run goes to
// the runtime's blocking threads, and cancelling the awaiting task ends the
// provider's whole process tree at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "local-providers/host/provider_process.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv::host {

inline boost::asio::awaitable<Result<ProviderRun>> run_provider_command_async(
    rt::Runtime& runtime, ProviderHost host, ProviderProgramEntry entry, std::vector<std::string> args,
    TimeLimit limit, std::size_t max_output = kMaxProviderOutput) {
  auto stop = std::make_shared<std::stop_source>();
  // Runs on every way out of this coroutine, the unwinding of a cancelled
  // task among them; after a finished run it changes nothing.
  struct StopOnExit {
    std::shared_ptr<std::stop_source> source;
    ~StopOnExit() { source->request_stop(); }
  };
  StopOnExit guard{stop};
  auto job = [host = std::move(host), entry = std::move(entry), args = std::move(args), limit, max_output,
              stop]() mutable {
    RunOptions options;
    options.max_output = max_output;
    options.stop = stop->get_token();
    return run_provider_command(host, entry, std::move(args), limit, std::move(options));
  };
  auto result = co_await runtime.run_blocking(std::move(job));
  if (!result) co_return fail(EngineErrorKind::Unavailable, "the provider run was cancelled");
  co_return std::move(*result);
}

}  // namespace orv::host
