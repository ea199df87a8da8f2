#include "app/commands/bodies.hpp"

namespace orv::commands {

namespace {

boost::asio::awaitable<Result<std::string>> answer_native(CommandInput) { co_return std::string("\"native\""); }

}  // namespace

CommandBody window_command_body(std::string_view command) {
  if (command == "window_frame") return answer_native;
  return {};
}

}  // namespace orv::commands
