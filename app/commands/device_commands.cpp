#include "app/commands/bodies.hpp"
// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete when it inlines their class-specific allocation; the pair
// is Asio's own and matches (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local-providers/relay/session/pairing.hpp"

namespace orv::commands {

namespace {

// {"state":…,"device_id":…|null}: the pairing state as the relay loop and the
// pairing last left it.
boost::asio::awaitable<Result<std::string>> device_status(CommandInput input) {
  co_return relay::device_status_json(input.shell->device_state->snapshot());
}

// Pairs this device: the service's code for the person to confirm, after
// which the relay loop connects with the stored record at once.
boost::asio::awaitable<Result<std::string>> start_device_pairing(CommandInput input) {
  if (!input.shell->device_keys) {
    co_return std::unexpected(command_error(EngineErrorKind::Unavailable, "the credential store is unavailable"));
  }
  auto pending = relay::start_device_pairing(shell::relay_core(*input.shell));
  auto code = co_await std::move(pending);
  if (!code) co_return std::unexpected(std::move(code.error()));
  co_return relay::pairing_code_json(*code);
}

}  // namespace

CommandBody device_command_body(std::string_view command) {
  if (command == "device_status") return device_status;
  if (command == "start_device_pairing") return start_device_pairing;
  return {};
}

}  // namespace orv::commands
