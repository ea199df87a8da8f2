#include "app/workspace/agent/assistant_command.hpp"
// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete when it inlines their class-specific allocation; the pair
// is Asio's own and matches (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local-providers/core/utf8.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "local-providers/workspace/assistant_exec.hpp"

namespace orv::workspace {
namespace {

using Kind = EngineErrorKind;

// Ends the running command however the call ends, also when it is dropped
// while it waits for the command.
struct StopOnExit {
  std::shared_ptr<CommandStop> stop;
  ~StopOnExit() { stop->stop(); }
};

ExecResult exec_result(CommandOutcome outcome) {
  return ExecResult{outcome.exit_code, std::move(outcome.stdout_text), std::move(outcome.stderr_text),
                    outcome.truncated, outcome.timed_out};
}

}  // namespace

boost::asio::awaitable<Result<ExecResult>> run_assistant_command(ActiveGrant grant,
                                                                 std::shared_ptr<const AgentHost> host,
                                                                 relay::ExecInput input) {
  rt::Runtime* runtime = rt::Runtime::current();
  if (!runtime) co_return std::unexpected(command_error(Kind::Unavailable, kFolderUnreachable));
  const std::shared_ptr<const OpenFolder> folder = grant.folder;

  auto prepare = [folder, host, command = input.command, timeout = input.timeout_seconds] {
    CommandSite site{host->sandbox, host->scratch_root, host->command_environment, host->command_limits};
    auto prepared = prepare_command(site, folder->root, folder->home, command, timeout);
    if (!prepared) return Result<std::shared_ptr<PreparedCommand>>(std::unexpected(std::move(prepared).error()));
    return Result<std::shared_ptr<PreparedCommand>>(std::make_shared<PreparedCommand>(std::move(*prepared)));
  };
  auto prepared_wait = co_await runtime->run_blocking(std::move(prepare));
  if (!prepared_wait) co_return std::unexpected(command_error(Kind::Unavailable, kFolderUnreachable));
  if (!*prepared_wait) co_return std::unexpected(std::move(*prepared_wait).error());
  std::shared_ptr<PreparedCommand> prepared = std::move(**prepared_wait);

  ApprovalRequest request;
  request.folder = utf8::lossy(folder->root.native());
  request.change = ApprovalRequest::Exec{prepared->command(), prepared->timeout_seconds()};
  auto approved = co_await ask_person_with_timeout(host->prompt, std::move(request), host->ask_limit);
  if (!approved) co_return std::unexpected(std::move(approved).error());
  // Approved for a folder that is no longer open to the assistant: nothing runs.
  if (access_revoked(grant.revoked)) co_return std::unexpected(command_error(Kind::ToolDenied, kAccessRevoked));

  StopOnExit on_exit{std::make_shared<CommandStop>()};
  auto job = [prepared, stop = on_exit.stop] { return std::move(*prepared).run(stop.get()); };
  auto ran = co_await runtime->run_blocking(std::move(job));
  if (!ran) co_return std::unexpected(command_error(Kind::Unavailable, kCommandStopped));
  if (!*ran) co_return std::unexpected(std::move(*ran).error());
  co_return exec_result(std::move(**ran));
}

}  // namespace orv::workspace
