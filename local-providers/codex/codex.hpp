// One chat turn on Codex through its app server (JSON-RPC over standard
// streams). Before the server starts, Codex is asked which MCP servers it has
// enabled, and each is switched off on the server's command line together
// with its connectors, plugins, apps and hooks. The thread is read-only,
// ephemeral and told it has no tools; every approval Codex asks for is
// declined and ends the turn, and so does any item that is not text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "local-providers/core/error.hpp"
#include "local-providers/engine/turn_event.hpp"
#include "local-providers/host/provider_process.hpp"
#include "local-providers/jsonrpc/channel.hpp"
#include "local-providers/jsonrpc/provider_run.hpp"

namespace orv {

namespace rt {
class Runtime;
}

// Given to every thread.
inline constexpr std::string_view kCodexDeveloperInstructions =
    "You are answering in a chat. You have no tools, no shell, no files and no network access: answer from your own "
    "knowledge in plain text.";

// The five "--config" values on every Codex command line, in order.
const std::vector<std::string>& codex_config_switches();

// The enabled servers' names of `mcp list --json` output, in order.
//   `Sandbox` "Codex MCP servers could not be listed, so nothing ran": not a
//     JSON array of {"name": text, "enabled": bool} (or [name, flag]) elements
//   `Sandbox` "a Codex MCP server name cannot be switched off safely, so
//     nothing ran": an enabled name that is empty, over 128 bytes, or holds a
//     control character
Result<std::vector<std::string>> parse_mcp_server_list(std::string_view text);

// Runs Codex once ("mcp list --json" after the five switches, input closed at
// once) within `limit` and reads its listing.
//   the errors of run_provider_command; an exit code other than 0 gives the
//   listing error above
boost::asio::awaitable<Result<std::vector<std::string>>> list_codex_mcp_servers(
    rt::Runtime& runtime, const host::ProviderHost& host, const host::ProviderProgramEntry& entry,
    host::TimeLimit limit = {15, 0});

// "app-server", the inline table switching every named server off, the five
// switches, then a dotted key per name that holds neither "." nor "=".
std::vector<std::string> codex_app_server_args(const std::vector<std::string>& names);

// The error a Codex error object stands for: its "message" (else "Codex
// failed"), of the kind the failure classifier gives for the message and the
// whole object.
EngineError codex_error(const boost::json::value* error);

class CodexHandler final : public AgentHandler {
 public:
  explicit CodexHandler(const TurnEventSink* turn) : turn_(turn) {}

  std::expected<boost::json::value, RpcError> answer_request(std::string_view method,
                                                             const boost::json::value& params) override;
  std::optional<EngineError> take_notification(std::string_view method, const boost::json::value& params) override;
  std::optional<EngineError> take_failure() override;

  // The turn's end once a notification has decided it; read and emptied by
  // the event loop.
  std::optional<Result<std::string>> take_outcome() { return std::exchange(outcome_, std::nullopt); }
  bool has_outcome() const noexcept { return outcome_.has_value(); }

 private:
  std::optional<EngineError> failure_;
  std::optional<Result<std::string>> outcome_;
  const TurnEventSink* turn_;
};

// "initialize", "initialized", "thread/start", "turn/start", then Codex's
// events until one ends the turn. Gives "end_turn" or "interrupted", or the
// error. The channel is dropped on the way out, closing Codex's input.
boost::asio::awaitable<Result<std::string>> codex_conversation(ProviderStdio stdio,
                                                               const std::filesystem::path& scratch,
                                                               const std::optional<std::string>& model,
                                                               const std::string& prompt, const TurnEventSink& sink,
                                                               std::string_view app_version,
                                                               JsonRpcLimits limits = {});

}  // namespace orv
