// JSON-RPC 2.0 with a provider's child process over its standard streams, one
// JSON object per line. The engine is the client: it sends requests and
// notifications and waits for answers; while one of its requests is
// outstanding, the agent's own requests and notifications are served at once
// through the dialect's handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/value.hpp>

#include "local-providers/core/error.hpp"
#include "local-providers/core/json.hpp"

namespace orv {

// An agent's error answer to one of the engine's requests.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// How a dialect serves what the agent sends while a request is outstanding.
class AgentHandler {
 public:
  virtual ~AgentHandler() = default;
  // The agent asked something: the result to send, or the error to send.
  virtual std::expected<boost::json::value, RpcError> answer_request(std::string_view method,
                                                                     const boost::json::value& params) = 0;
  // The agent told something: nothing, or the error that ends the outstanding request.
  virtual std::optional<EngineError> take_notification(std::string_view method, const boost::json::value& params) = 0;
  // Gives and clears the failure recorded while answering a request.
  virtual std::optional<EngineError> take_failure() = 0;
};

// For conversations in which nothing the agent asks may run and nothing it
// tells matters: every request gets -32601 "<method> is refused: Orvesta Chat
// Mode runs no tools".
class RefusingHandler final : public AgentHandler {
 public:
  std::expected<boost::json::value, RpcError> answer_request(std::string_view method,
                                                             const boost::json::value& params) override;
  std::optional<EngineError> take_notification(std::string_view method, const boost::json::value& params) override;
  std::optional<EngineError> take_failure() override;
};

// "<method> is refused: Orvesta Chat Mode runs no tools", with code -32601.
RpcError refused_request(std::string_view method);

struct JsonRpcLimits {
  // The longest line accepted, line feed included.
  std::size_t max_line = 8 * 1024 * 1024;
  std::size_t read_buffer = 8192;
};

// Writes all of `data` to a child's input pipe. A child that has closed its
// input makes the write fail (false) instead of raising SIGPIPE, without
// changing the process's disposition of that signal.
boost::asio::awaitable<bool> write_to_pipe(boost::asio::posix::stream_descriptor& pipe, std::string_view data);

class JsonRpcChannel {
 public:
  JsonRpcChannel(boost::asio::posix::stream_descriptor input, boost::asio::posix::stream_descriptor output,
                 JsonRpcLimits limits = {});
  JsonRpcChannel(JsonRpcChannel&&) noexcept = default;
  JsonRpcChannel& operator=(JsonRpcChannel&&) noexcept = default;

  // Id of the next request: 1 when opened, raised by one per request.
  std::uint64_t next_id() const noexcept { return next_id_; }

 private:
  friend boost::asio::awaitable<Result<void>> jsonrpc_write(JsonRpcChannel& channel, const boost::json::value& message);
  friend boost::asio::awaitable<Result<json::Value>> jsonrpc_read_message(JsonRpcChannel& channel);
  friend boost::asio::awaitable<Result<std::expected<boost::json::value, RpcError>>> jsonrpc_request(
      JsonRpcChannel& channel, std::string_view method, boost::json::value params, AgentHandler& handler);
  friend boost::asio::awaitable<Result<void>> write_raw_line(JsonRpcChannel& channel, std::string line);

  boost::asio::posix::stream_descriptor input_;   // the child's standard input
  boost::asio::posix::stream_descriptor output_;  // the child's standard output
  JsonRpcLimits limits_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool output_ended_ = false;
  std::uint64_t next_id_ = 1;
};

// A channel over the child's standard input (written) and output (read).
JsonRpcChannel open_channel(boost::asio::posix::stream_descriptor input, boost::asio::posix::stream_descriptor output,
                            JsonRpcLimits limits = {});

// Writes one value as a compact line with object keys in byte order.
//   `Protocol` "a message could not be encoded" / "the provider closed its input"
boost::asio::awaitable<Result<void>> jsonrpc_write(JsonRpcChannel& channel, const boost::json::value& message);

// The next JSON object the agent wrote; blank lines, stray text and JSON that
// is not an object are skipped.
//   `Protocol` "the provider output could not be read" / "the provider exited
//   before it answered" / "the provider sent an oversized message"
boost::asio::awaitable<Result<json::Value>> jsonrpc_read_message(JsonRpcChannel& channel);

// Sends a request and waits for its answer, serving the agent's messages
// meanwhile: the answer's result, the agent's RpcError, or the channel's or
// handler's EngineError.
boost::asio::awaitable<Result<std::expected<boost::json::value, RpcError>>> jsonrpc_request(
    JsonRpcChannel& channel, std::string_view method, boost::json::value params, AgentHandler& handler);

// jsonrpc_request for conversations in which an error answer ends the turn
// like any other failure: the agent's RpcError comes back as an EngineError.
boost::asio::awaitable<Result<boost::json::value>> jsonrpc_call(JsonRpcChannel& channel, std::string_view method,
                                                                boost::json::value params, AgentHandler& handler);

// Sends a notification (no answer is awaited).
boost::asio::awaitable<Result<void>> jsonrpc_notify(JsonRpcChannel& channel, std::string_view method,
                                                    boost::json::value params);

// Serves one agent request or notification; an error ends whatever the caller
// was waiting for. Messages that are neither are ignored.
boost::asio::awaitable<Result<void>> serve_agent_message(JsonRpcChannel& channel, const json::Value& message,
                                                         AgentHandler& handler);

// Code -32000 → AuthRequired; otherwise classify_failure of the message, with
// -32601 giving Unavailable where that says Protocol.
EngineError rpc_error_to_engine_error(const RpcError& error);

// How an incoming object reads.
struct AgentMessageView {
  enum class Kind { Request, Notification, Answer, Other } kind = Kind::Other;
  std::string method;                // agent messages: the method, or "" when not a string
  const json::Value* id = nullptr;   // requests: the id as written; answers: the id
  const json::Value* params = nullptr;
};
AgentMessageView classify_agent_message(const json::Value& message);

// The id of an answer when it is a plain non-negative integer literal.
std::optional<std::uint64_t> answer_id(const json::Value& message);

// Compact JSON of a strict value: members in their order, numbers as written.
std::string write_strict_compact(const json::Value& value);

}  // namespace orv
