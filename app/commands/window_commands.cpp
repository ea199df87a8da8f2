#include "app/commands/bodies.hpp"

namespace orv::commands {

namespace {

constexpr std::string_view kNotMoved = "the window could not be moved";

boost::asio::awaitable<Result<std::string>> answer_native(CommandInput) { co_return std::string("\"native\""); }

// A move loop, or with `zoom` a maximise or restore, of the caller's window.
boost::asio::awaitable<Result<std::string>> start_dragging(CommandInput input) {
  const bool zoom = input.flag(0);
  const auto& shell = *input.shell;
  if (!shell.main_thread || !shell.windows) co_return std::unexpected(command_error(EngineErrorKind::Unavailable, kNotMoved));
  // Named, and holding no short string: GCC 12 copies a temporary lambda
  // into the awaited coroutine's frame bytewise, which a string kept in
  // place would not survive.
  auto ask = [windows = shell.windows, zoom, label = std::make_shared<const std::string>(input.caller.window_label)]() -> Result<void> {
    if (!zoom) return windows->start_move(*label);
    // A state that cannot be read counts as not maximised.
    if (windows->is_maximized(*label).value_or(false)) return windows->unmaximize(*label);
    return windows->maximize(*label);
  };
  auto done = co_await rt::on_main_thread(*shell.main_thread, std::move(ask));
  if (!done || !*done) co_return std::unexpected(command_error(EngineErrorKind::Unavailable, kNotMoved));
  co_return std::string("null");
}

}  // namespace

CommandBody window_command_body(std::string_view command) {
  if (command == "window_frame") return answer_native;
  if (command == "start_dragging") return start_dragging;
  return {};
}

}  // namespace orv::commands
