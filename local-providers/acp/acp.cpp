/*
 * Drives an agent's JSON-RPC channel through one chat turn, sending each request only after the
 * one before it was answered. One AcpHandler goes to each of these requests, so what the agent
 * sends in between lands there: text chunks flow on to the turn's sink, while a tool call or a
 * request by the agent becomes an EngineError. The steps return a Result, and the first error ends
 * the conversation. Incoming JSON is read through find_path, which gives a null pointer for an
 * absent or mistyped step, so each reader decides what absence means.
 */
#include "local-providers/acp/acp.hpp"
// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete when it inlines their class-specific allocation; the pair
// is Asio's own and matches (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <charconv>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "local-providers/core/utf8.hpp"
#include "local-providers/http/endpoint.hpp"
#include "local-providers/jsonrpc/provider_run.hpp"

namespace orv {
namespace asio = boost::asio;
namespace js = boost::json;

std::string VersionTriple::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

namespace {

// Compares the characters directly, so the answer does not depend on the locale.
bool version_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

std::optional<VersionTriple> read_run(std::string_view run) {
  std::uint32_t numbers[3] = {0, 0, 0};
  int found = 0;
  std::size_t at = 0;
  // `at` may equal the size after a trailing dot: "1.2." comes here with at = 4, sees an empty
  // piece and leaves with at = 5. It must not go past the size inside the loop, since substr would
  // throw.
  while (at <= run.size() && found < 3) {
    std::size_t dot = run.find('.', at);
    if (dot == std::string_view::npos) dot = run.size();
    std::string_view piece = run.substr(at, dot - at);
    at = dot + 1;
    if (piece.empty()) continue;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // A run holds digits and dots only, so what fails here is a number too large for 32 bits, such
    // as 4294967296.
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    numbers[found++] = value;
  }
  if (found < 3) return std::nullopt;
  return VersionTriple{numbers[0], numbers[1], numbers[2]};
}

// Follows object keys downwards from `value`. The pointer given back points into `value` and is
// good only while that lives unchanged.
const js::value* find_path(const js::value& value, std::initializer_list<std::string_view> path) {
  const js::value* at = &value;
  for (std::string_view key : path) {
    const js::object* object = at->if_object();
    if (object == nullptr) return nullptr;
    auto it = object->find(key);
    if (it == object->end()) return nullptr;
    at = &it->value();
  }
  return at;
}

}  // namespace

// Tries each unbroken run in turn: in "v2.0 build 1.6.0" the run "2.0" has too few numbers and the
// next one gives 1.6.0.
std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (!version_char(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && version_char(text[end])) ++end;
    if (auto triple = read_run(text.substr(at, end - at))) return triple;
    // Skips the whole failed run. Going on one character later would read the tail of a number:
    // "4294967296.1.2" would give 294967296.1.2.
    at = end;
  }
  return std::nullopt;
}

// Gathers the ids first and then searches twice, so that the exact name wins wherever it stands in
// the list. Entries without a string id are passed over.
std::optional<std::string> pick_auth_method(const js::value& initialize_result) {
  const js::value* methods = find_path(initialize_result, {"authMethods"});
  if (methods == nullptr || !methods->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const js::value& method : methods->get_array()) {
    const js::value* id = find_path(method, {"id"});
    if (id != nullptr && id->is_string()) ids.emplace_back(id->get_string());
  }
  for (const auto& id : ids) {
    if (id == "oauth-personal") return id;
  }
  for (const auto& id : ids) {
    if (id.find("oauth") != std::string::npos) return id;
  }
  return std::nullopt;
}

js::object acp_initialize_params(std::string_view app_version) {
  js::object params;
  params["protocolVersion"] = 1;
  // Only announces what the client lacks. An agent that asks all the same is met by
  // AcpHandler::answer_request.
  params["clientCapabilities"] = {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}};
  params["clientInfo"] = client_identity(app_version);
  return params;
}

// The return value is the reply to the agent, so the failure that ends the turn is kept aside in
// failure_ for take_failure. It is set before the method is looked at, so a cancelled permission
// request leaves one too.
std::expected<js::value, RpcError> AcpHandler::answer_request(std::string_view method, const js::value&) {
  failure_ = new_engine_error(EngineErrorKind::ToolDenied, "the agent asked for " + std::string(method));
  if (method == "session/request_permission") {
    return js::value{{"outcome", {{"outcome", "cancelled"}}}};
  }
  return std::unexpected(refused_request(method));
}

std::optional<EngineError> AcpHandler::take_notification(std::string_view method, const js::value& params) {
  if (method != "session/update") return std::nullopt;
  const js::value* kind = find_path(params, {"update", "sessionUpdate"});
  // An update of unreadable shape is ignored, as are kinds not named below; neither ends the turn.
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  const js::string& name = kind->get_string();
  // An update to a tool call counts as much as its start, so a tool is noticed even when its start
  // was not reported.
  if (name == "tool_call" || name == "tool_call_update") {
    return new_engine_error(EngineErrorKind::ToolDenied, "the agent started a tool; Chat Mode runs none");
  }
  if (name == "agent_message_chunk" && turn_ != nullptr) {
    const js::value* type = find_path(params, {"update", "content", "type"});
    const js::value* text = find_path(params, {"update", "content", "text"});
    // Content of another type, and empty text, is dropped, so the sink gets no empty delta.
    if (type != nullptr && type->is_string() && type->get_string() == "text" && text != nullptr &&
        text->is_string() && !text->get_string().empty()) {
      (*turn_)(TurnEvent::delta(std::string(text->get_string())));
    }
  }
  return std::nullopt;
}

// The exchange empties failure_, so one failure is handed over once. Moving out of the optional
// alone would leave it engaged.
std::optional<EngineError> AcpHandler::take_failure() { return std::exchange(failure_, std::nullopt); }

namespace {

// A request whose error answer ends the conversation like any other failure.
asio::awaitable<Result<js::value>> request(JsonRpcChannel& channel, std::string_view method, js::value params,
                                           AgentHandler& handler) {
  auto answer = co_await jsonrpc_request(channel, method, std::move(params), handler);
  // There are two layers of failure: the outer one means that no answer was obtained, the inner
  // one below is an error the agent itself answered with. Both come out as an EngineError.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!*answer) co_return std::unexpected(rpc_error_to_engine_error(answer->error()));
  co_return std::move(**answer);
}

// The params are built outside the coroutines: g++ 12 refuses some
// initializer lists of JSON pairs inside one.
js::object session_new_params(std::string folder) {
  return js::object{{"cwd", std::move(folder)}, {"mcpServers", js::array()}};
}

js::object set_model_params(const js::string& session, const std::string& model) {
  return js::object{{"sessionId", session}, {"modelId", model}};
}

// The prompt travels as an array of content blocks, here a single text block.
js::object prompt_params(const js::string& session, const std::string& prompt) {
  js::array content;
  content.push_back(js::object{{"type", "text"}, {"text", prompt}});
  return js::object{{"sessionId", session}, {"prompt", std::move(content)}};
}

}  // namespace

// On success the channel moves into the returned AcpChannel, and the caller keeps it open by
// holding that. On a failed "initialize" it is destroyed here.
asio::awaitable<Result<AcpChannel>> acp_initialize(host::ProviderChild& process, AcpHandler& handler,
                                                   std::string_view app_version, JsonRpcLimits limits) {
  auto stdio = take_stdio(process, "the agent");
  if (!stdio) co_return std::unexpected(std::move(stdio.error()));
  JsonRpcChannel channel = open_channel(co_await asio::this_coro::executor, std::move(*stdio), limits);
  auto result = co_await request(channel, "initialize", acp_initialize_params(app_version), handler);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return AcpChannel{std::move(channel), std::move(*result)};
}

asio::awaitable<Result<std::string>> run_acp_session(JsonRpcChannel& channel, AcpHandler& handler, std::string folder,
                                                     const std::optional<std::string>& model,
                                                     const std::string& prompt) {
  auto session = co_await request(channel, "session/new", session_new_params(std::move(folder)), handler);
  if (!session) co_return std::unexpected(std::move(session.error()));
  const js::value* id = find_path(*session, {"sessionId"});
  // Both later requests name the session, so the turn cannot go on without a string id.
  if (id == nullptr || !id->is_string()) co_return fail(EngineErrorKind::Protocol, "the agent returned no session");
  js::string session_id = id->get_string();

  if (model) {
    auto set = co_await request(channel, "session/set_model", set_model_params(session_id, *model), handler);
    if (!set) co_return std::unexpected(std::move(set.error()));
  }

  // The reply text does not come with this answer: it reaches the sink through the handler while
  // the request is outstanding. The answer is read for the stop reason only.
  auto answer = co_await request(channel, "session/prompt", prompt_params(session_id, prompt), handler);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const js::value* stop = find_path(*answer, {"stopReason"});
  if (stop != nullptr && stop->is_string()) co_return std::string(stop->get_string());
  co_return std::string("end_turn");
}

// The process, the check, the paths and the sink are taken by reference, so the caller must keep
// them alive until the coroutine has finished.
asio::awaitable<Result<std::string>> acp_conversation(host::ProviderChild& process, const AcpInitializeCheck& check,
                                                      const std::filesystem::path& scratch,
                                                      const std::optional<std::string>& model,
                                                      const std::string& prompt, const TurnEventSink& sink,
                                                      std::string_view app_version, JsonRpcLimits limits) {
  AcpHandler handler(&sink);
  auto opened = co_await acp_initialize(process, handler, app_version, limits);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The check may be an empty std::function, which would throw if called.
  if (check) {
    if (auto refused = check(opened->initialize_result)) co_return std::unexpected(std::move(*refused));
  }
  // Awaited here rather than handed on, because the handler and the channel live in this
  // coroutine's frame and must outlast the session.
  co_return co_await run_acp_session(opened->channel, handler, utf8::lossy(scratch.string()), model, prompt);
}

}  // namespace orv
