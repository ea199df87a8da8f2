// What every standard-stream dialect does around its conversation: taking the
// child's input and output out of its process record, and the closing step
// that reads a failed run in the light of the child's error stream.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "local-providers/core/error.hpp"
#include "local-providers/host/provider_process.hpp"
#include "local-providers/jsonrpc/channel.hpp"
#include "local-providers/process/fd.hpp"

namespace orv {

struct ProviderStdio {
  process::UniqueFd input;   // the child's standard input (written)
  process::UniqueFd output;  // the child's standard output (read)
};

// Takes both streams; the child keeps neither. A missing one gives `Protocol`
// "<who>'s stdio is unavailable".
Result<ProviderStdio> take_stdio(host::ProviderChild& process, std::string_view who);

// A channel over the taken streams.
JsonRpcChannel open_channel(const boost::asio::any_io_executor& executor, ProviderStdio stdio,
                            JsonRpcLimits limits = {});

// A stop reason, or an error of any kind but `Protocol`, passes unchanged.
// For a `Protocol` error: the child's input is closed if it still holds it,
// the child gets `exit_wait` to exit (its job is closed when it does), and
// the error stream's tail (read to its end within the same bound) is
// classified: a usage limit or a missing sign-in there re-kinds the error,
// whose message stays the dialect's.
boost::asio::awaitable<Result<std::string>> finish_provider_run(
    Result<std::string> outcome, host::ProviderChild& process,
    std::chrono::milliseconds exit_wait = std::chrono::milliseconds(300));

}  // namespace orv
