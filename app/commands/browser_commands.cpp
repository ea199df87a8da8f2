/*
 * Connects the page's two panel commands to the coroutines that do the work: the arguments are
 * taken by position, the services are copied out of the shell state, and success becomes the JSON
 * text null.
 */
#include "app/browser/panel.hpp"
#include "app/commands/bodies.hpp"

namespace orv::commands {

namespace {

// Copies the shared pointers, so the command holds its own shares of the services while it waits
// for the main thread.
browser::PanelServices panel_services(const shell::ShellState& shell) {
  return browser::PanelServices{
      .main_thread = shell.main_thread, .host = shell.browser_panel, .opener = shell.opener, .page_counter = shell.page_counter};
}

Result<std::string> null_or(Result<void> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return std::string("null");
}

boost::asio::awaitable<Result<std::string>> browser_open(CommandInput input) {
  // The argument reading has checked the rectangle's form.
  auto bounds = browser::read_bounds(input.value(1));
  if (!bounds) co_return std::unexpected(command_error(EngineErrorKind::InvalidRequest, browser::kRectangleOutOfRange));
  // The positions and types must match the command's argument list: text, value and channel throw
  // on a wrong index or type.
  co_return null_or(co_await browser::browser_open(panel_services(*input.shell), input.text(0), *bounds, input.channel(2)));
}

boost::asio::awaitable<Result<std::string>> browser_control(CommandInput input) {
  auto control = browser::read_control(input.value(0));
  if (!control) co_return std::unexpected(command_error(EngineErrorKind::InvalidRequest, browser::kCouldNotDoThat));
  co_return null_or(co_await browser::browser_control(panel_services(*input.shell), std::move(*control)));
}

}  // namespace

CommandBody browser_command_body(std::string_view command) {
  if (command == "browser_open") return browser_open;
  if (command == "browser_control") return browser_control;
  return {};
}

}  // namespace orv::commands
