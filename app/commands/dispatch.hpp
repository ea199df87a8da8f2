// Dispatching page commands: the framework's command handler, the reading of
// each command's arguments, the gate, the command's body and its answer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/commands/registry.hpp"
#include "app/shell/shell_state.hpp"
#include "local-providers/core/error.hpp"
#include "local-providers/core/json.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "platform/webview/ipc.hpp"

namespace orv::commands {

// The answer of every command whose feature this build does not have yet.
inline constexpr std::string_view kNotInThisBuild = "this feature is not available in this build";

// The framework's argument error (a JSON string in the page, not an error's
// page form): "invalid args `KEY` for command `NAME`".
std::string argument_error_text(std::string_view key, std::string_view command);

// One read argument; std::monostate stands for an optional one that is absent
// or null.
using ArgValue = std::variant<std::monostate, bool, std::string, std::uint64_t, webview::Channel, json::Value>;

// Reads the arguments of `spec` from the page's argument object, in order.
// On failure gives the key of the first argument that is missing or mistyped.
std::expected<std::vector<ArgValue>, std::string_view> read_arguments(
    const CommandSpec& spec, const json::Value& args, const std::function<webview::Channel(std::uint64_t)>& bind_channel);

struct CommandInput {
  std::shared_ptr<const shell::ShellState> shell;
  webview::Caller caller;
  std::vector<ArgValue> args;  // in the order of the command's ArgSpec list

  bool flag(std::size_t i) const { return std::get<bool>(args.at(i)); }
  const std::string& text(std::size_t i) const { return std::get<std::string>(args.at(i)); }
  std::optional<std::string> optional_text(std::size_t i) const {
    const auto* s = std::get_if<std::string>(&args.at(i));
    return s ? std::optional<std::string>(*s) : std::nullopt;
  }
  std::uint64_t number(std::size_t i) const { return std::get<std::uint64_t>(args.at(i)); }
  const webview::Channel& channel(std::size_t i) const { return std::get<webview::Channel>(args.at(i)); }
  const json::Value& value(std::size_t i) const { return std::get<json::Value>(args.at(i)); }
};

// A command's body: runs after the gate; answers a JSON text or an error.
using CommandBody = std::function<boost::asio::awaitable<Result<std::string>>(CommandInput input)>;

// The body of a command of this build (those not built answer `unavailable`
// with kNotInThisBuild).
CommandBody body_of(std::string_view command);

// Runs one call as the frame every command shares: arguments, gate, body,
// answer. `shell` is the managed state (null when not managed yet).
boost::asio::awaitable<void> run_command(const CommandSpec& spec, webview::CommandCall call,
                                         std::shared_ptr<const shell::ShellState> shell);

// The command handler: matches the name byte for byte, spawns the command as
// a task of its own on `runtime` and reports the call taken; a name outside
// the registry is not taken. `state` gives the managed state at call time.
webview::CommandHandler make_invoke_handler(rt::Runtime& runtime,
                                            std::function<std::shared_ptr<const shell::ShellState>()> state);

}  // namespace orv::commands
