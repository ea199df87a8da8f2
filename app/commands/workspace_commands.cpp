/*
 * Answers the four workspace commands: open, close, agent grant and agent revoke.
 * workspace_command_body turns a command name into a coroutine, which first asks need_registry
 * whether the shell has a workspace, then reads its arguments by position and passes a context
 * built from the shell to the workspace function that does the work. Opening and granting are
 * awaited; closing and revoking answer without suspending.
 */
#include "app/commands/bodies.hpp"
#include "app/workspace/agent/grants.hpp"
#include "app/workspace/folders.hpp"

namespace orv::commands {

namespace {

workspace::WorkspaceContext context_of(const CommandInput& input) {
  return workspace::WorkspaceContext{input.shell->workspace, input.shell->folder_picker, input.shell->dialogs,
                                     input.shell->page_counter};
}

// Has to come first in each command: without a workspace the answer is Unavailable, and the
// arguments are not looked at.
Result<void> need_registry(const CommandInput& input) {
  if (!input.shell->workspace) return std::unexpected(command_error(EngineErrorKind::Unavailable, kNotInThisBuild));
  return {};
}

boost::asio::awaitable<Result<std::string>> open_folder(CommandInput input) {
  if (auto ready = need_registry(input); !ready) co_return std::unexpected(ready.error());
  workspace::WorkspaceContext context = context_of(input);
  co_return co_await workspace::workspace_open(std::move(context));
}

boost::asio::awaitable<Result<std::string>> close_folder(CommandInput input) {
  if (auto ready = need_registry(input); !ready) co_return std::unexpected(ready.error());
  co_return workspace::workspace_close(context_of(input), static_cast<std::uint32_t>(input.number(0)));
}

boost::asio::awaitable<Result<std::string>> grant_folder(CommandInput input) {
  if (auto ready = need_registry(input); !ready) co_return std::unexpected(ready.error());
  // Parsed before the channel is taken, so a bad mode is refused before anything is granted.
  auto mode = workspace::parse_grant_mode(input.text(1));
  if (!mode) {
    co_return std::unexpected(
        command_error(EngineErrorKind::InvalidRequest, argument_error_text("mode", "workspace_agent_grant")));
  }
  webview::Channel channel = input.channel(2);
  // The lambda keeps its own copy of the channel, so the sink does not depend on this coroutine's
  // frame.
  workspace::EventsSink events = [channel](std::string json) { return channel.send(std::move(json)); };
  workspace::WorkspaceContext context = context_of(input);
  co_return co_await workspace::workspace_agent_grant(std::move(context), static_cast<std::uint32_t>(input.number(0)), *mode,
                                                      std::move(events));
}

boost::asio::awaitable<Result<std::string>> revoke_folder(CommandInput input) {
  if (auto ready = need_registry(input); !ready) co_return std::unexpected(ready.error());
  co_return workspace::workspace_agent_revoke(context_of(input), static_cast<std::uint32_t>(input.number(0)));
}

}  // namespace

// A name not listed here yields an empty CommandBody, not an error.
CommandBody workspace_command_body(std::string_view command) {
  if (command == "workspace_open") return open_folder;
  if (command == "workspace_close") return close_folder;
  if (command == "workspace_agent_grant") return grant_folder;
  if (command == "workspace_agent_revoke") return revoke_folder;
  return {};
}

}  // namespace orv::commands
