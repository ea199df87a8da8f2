/*
 * Maps two command names to coroutines that pass the page's arguments and the shell's browser
 * state to the local browser module, whose result goes back unchanged. Another name gives an empty
 * body.
 */
#include "app/commands/bodies.hpp"
#include "app/local_browser/local_browser.hpp"

namespace orv::commands {

namespace {

local_browser::BrowserContext context_of(const CommandInput& input) {
  return local_browser::BrowserContext{
      .browser = input.shell->local_browser_handle,
      .page_counter = input.shell->page_counter,
      .dialogs = input.shell->dialogs,
      .settings = input.shell->local_browser_settings,
  };
}

boost::asio::awaitable<Result<std::string>> start(CommandInput input) {
  // Argument 0 is the `events` channel of the command table. The lambda below captures its own
  // copy, so sending does not depend on this local.
  webview::Channel events = input.channel(0);
  auto starting = local_browser::local_browser_start(
      context_of(input), [events](std::string json) { return events.send(std::move(json)); });
  co_return co_await std::move(starting);
}

boost::asio::awaitable<Result<std::string>> control(CommandInput input) {
  auto controlling = local_browser::local_browser_control(context_of(input), input.value(0));
  co_return co_await std::move(controlling);
}

}  // namespace

CommandBody local_browser_command_body(std::string_view command) {
  if (command == "local_browser_start") return start;
  if (command == "local_browser_control") return control;
  return {};
}

}  // namespace orv::commands
