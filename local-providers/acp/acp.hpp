// One chat turn on an agent that speaks the Agent Client Protocol over its
// standard streams. The engine offers the agent no file system and no
// terminal, starts a new session without MCP servers, sets the model only
// when the turn has one, and streams the agent's message chunks. A reported
// tool call ends the turn; every request of the agent is answered (a
// permission request with "cancelled", anything else refused) and then ends
// the turn.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "local-providers/core/error.hpp"
#include "local-providers/engine/turn_event.hpp"
#include "local-providers/host/provider_process.hpp"
#include "local-providers/jsonrpc/channel.hpp"

namespace orv {

// Three numbers compared major first; written joined by ".".
struct VersionTriple {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
  std::string text() const;
};

// The first run of digits and dots whose first three non-empty pieces read as
// unsigned 32-bit numbers: "agy 1.6.0 (build 2)" reads 1.6.0, "1..5.1" reads
// 1.5.1, "2.0" reads nothing.
std::optional<VersionTriple> parse_version_triple(std::string_view text);

// The sign-in method of an "initialize" result: "oauth-personal" when offered,
// else the first id containing "oauth", else nothing.
std::optional<std::string> pick_auth_method(const boost::json::value& initialize_result);

// The "initialize" params, the same for a turn and for a sign-in.
boost::json::object acp_initialize_params(std::string_view app_version);

// Serves the agent while a request is outstanding. With a sink, the agent's
// text chunks go to it; without one (sign-ins) they are dropped.
class AcpHandler final : public AgentHandler {
 public:
  explicit AcpHandler(const TurnEventSink* turn = nullptr) : turn_(turn) {}

  std::expected<boost::json::value, RpcError> answer_request(std::string_view method,
                                                             const boost::json::value& params) override;
  std::optional<EngineError> take_notification(std::string_view method, const boost::json::value& params) override;
  std::optional<EngineError> take_failure() override;

 private:
  std::optional<EngineError> failure_;
  const TurnEventSink* turn_;
};

struct AcpChannel {
  JsonRpcChannel channel;
  boost::json::value initialize_result;
};

// Takes the agent's streams ("the agent"), opens the channel and sends
// "initialize". An error answer is converted by rpc_error_to_engine_error.
boost::asio::awaitable<Result<AcpChannel>> acp_initialize(host::ProviderChild& process, AcpHandler& handler,
                                                          std::string_view app_version, JsonRpcLimits limits = {});

// "session/new" in `folder`, "session/set_model" when there is a model (its
// error ends the turn: a turn never runs on another model than the one asked
// for), then "session/prompt". Gives the agent's stop reason, "end_turn" when
// it names none.
boost::asio::awaitable<Result<std::string>> run_acp_session(JsonRpcChannel& channel, AcpHandler& handler,
                                                            std::string folder, const std::optional<std::string>& model,
                                                            const std::string& prompt);

// A look at the "initialize" result before the session starts (Antigravity's
// version check); empty for agents whose result is not read.
using AcpInitializeCheck = std::function<std::optional<EngineError>(const boost::json::value&)>;

// The whole conversation with a started agent. The channel is dropped on the
// way out, which closes the agent's input.
boost::asio::awaitable<Result<std::string>> acp_conversation(host::ProviderChild& process,
                                                             const AcpInitializeCheck& check,
                                                             const std::filesystem::path& scratch,
                                                             const std::optional<std::string>& model,
                                                             const std::string& prompt, const TurnEventSink& sink,
                                                             std::string_view app_version, JsonRpcLimits limits = {});

}  // namespace orv
