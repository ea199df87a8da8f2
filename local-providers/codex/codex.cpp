/*
 * Builds the two Codex command lines and drives one chat turn over JSON-RPC. The server names
 * found by the listing run feed codex_app_server_args, so the listing has to come before the
 * server's arguments are built; both command lines take their fixed settings from
 * codex_config_switches. codex_conversation then opens a thread, starts a turn with that thread's
 * id and reads messages until an outcome exists. The CodexHandler is the state shared by these
 * steps: it passes text pieces to the sink and holds the outcome that ends the loop. A listing
 * that cannot be fully understood gives an error instead of a shorter list.
 */
#include "local-providers/codex/codex.hpp"
// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete when it inlines their class-specific allocation; the pair
// is Asio's own and matches (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "local-providers/core/json.hpp"
#include "local-providers/core/utf8.hpp"
#include "local-providers/host/provider_run_async.hpp"
#include "local-providers/http/classify.hpp"
#include "local-providers/http/endpoint.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv {
namespace asio = boost::asio;
namespace js = boost::json;

// Built once, on the first call, and returned by reference. The listing run and the app server
// both read this list, so a switch added here reaches both command lines.
const std::vector<std::string>& codex_config_switches() {
  static const std::vector<std::string> switches = {
      "features.connectors=false", "features.plugins=false", "features.apps=false",
      "features.hooks=false",      "features.codex_hooks=false",
  };
  return switches;
}

namespace {

constexpr std::string_view kListingFailed = "Codex MCP servers could not be listed, so nothing ran";
constexpr std::string_view kUnsafeName = "a Codex MCP server name cannot be switched off safely, so nothing ran";

// Strips ASCII white space from both ends without copying; the result points into the caller's
// text and lives no longer than it.
std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

struct Listed {
  std::string name;
  bool enabled = false;
};

// Accepts two shapes, ["files", true] and {"name": "files", "enabled": true}, and gives nothing
// for any other. Extra keys in the object form are ignored as long as none is repeated.
std::optional<Listed> read_server(const json::Value& element) {
  if (const json::Array* pair = element.as_array()) {
    // The size and both types are tested before the next line dereferences the same pointers.
    if (pair->size() != 2 || !(*pair)[0].as_string() || !(*pair)[1].as_bool()) return std::nullopt;
    return Listed{*(*pair)[0].as_string(), *(*pair)[1].as_bool()};
  }
  const json::Object* object = element.as_object();
  if (object == nullptr) return std::nullopt;
  const json::Value* name = nullptr;
  const json::Value* enabled = nullptr;
  for (const json::Member& member : *object) {
    for (const json::Member& other : *object) {
      // A repeated key refuses the whole element. Without this, the last value would win in the
      // assignments below, and "enabled": true followed by "enabled": false would hide a server
      // from the list to be switched off.
      if (&other != &member && other.key == member.key) return std::nullopt;
    }
    if (member.key == "name") name = &member.value;
    if (member.key == "enabled") enabled = &member.value;
  }
  if (name == nullptr || enabled == nullptr || !name->as_string() || !enabled->as_bool()) return std::nullopt;
  return Listed{*name->as_string(), *enabled->as_bool()};
}

// 1 to 128 bytes, nothing below U+0020 and nothing from U+007F to U+009F
// (in UTF-8: 0x7F, or 0xC2 followed by 0x80..0x9F).
bool safe_server_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // Bytes 0x80 to 0x9F are refused just after 0xC2, because elsewhere they are ordinary
    // continuation bytes: C2 85 is the control U+0085, while C3 85 is a letter and passes.
    if (byte == 0xC2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Walks down nested objects one key at a time. A missing key or a step that is not an object gives
// null, so callers need a single test for the whole path. The result points into `value`, which
// must outlive it.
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

bool is_text_item(std::string_view type) {
  return type == "userMessage" || type == "agentMessage" || type == "reasoning" || type == "plan" ||
         type == "contextCompaction";
}

// Folds two layers of failure into one Result: the outer one means the exchange itself failed, the
// inner one that the agent answered with a JSON-RPC error. A caller sees a plain value or an
// EngineError.
asio::awaitable<Result<js::value>> request(JsonRpcChannel& channel, std::string_view method, js::value params,
                                           AgentHandler& handler) {
  auto answer = co_await jsonrpc_request(channel, method, std::move(params), handler);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!*answer) co_return std::unexpected(rpc_error_to_engine_error(answer->error()));
  co_return std::move(**answer);
}

// The params are built outside the coroutine: g++ 12 refuses some
// initializer lists of JSON pairs inside one.
js::object initialize_params(std::string_view app_version) {
  return js::object{{"clientInfo", client_identity(app_version)}};
}

js::object thread_start_params(const std::filesystem::path& scratch, const std::optional<std::string>& model) {
  // A path may hold bytes that are not UTF-8, which JSON text cannot carry, hence the lossy
  // conversion.
  js::object params{
      {"cwd", utf8::lossy(scratch.string())},
      {"approvalPolicy", "untrusted"},
      {"sandbox", "read-only"},
      {"ephemeral", true},
      {"developerInstructions", kCodexDeveloperInstructions},
  };
  // Without a model the key is left out altogether rather than sent as null.
  if (model) params["model"] = *model;
  return params;
}

js::object turn_start_params(const js::string& thread_id, const std::string& prompt) {
  js::array input;
  input.push_back(js::object{{"type", "text"}, {"text", prompt}});
  return js::object{{"threadId", thread_id}, {"input", std::move(input)}};
}

}  // namespace

// The result is all or nothing: one unreadable element fails the listing, since skipping it could
// leave an enabled server running. An empty array is a valid listing and gives no names.
Result<std::vector<std::string>> parse_mcp_server_list(std::string_view text) {
  auto parsed = json::parse_strict(trim(text));
  if (!parsed || !parsed->as_array()) return fail(EngineErrorKind::Sandbox, kListingFailed);
  std::vector<std::string> names;
  for (const json::Value& element : *parsed->as_array()) {
    auto server = read_server(element);
    if (!server) return fail(EngineErrorKind::Sandbox, kListingFailed);
    // Disabled servers are dropped here, so their names never face the safety check below.
    if (server->enabled) names.push_back(std::move(server->name));
  }
  // Names are checked after the whole array has been read, so a malformed element anywhere is
  // reported as a failed listing even when an unsafe name stands before it.
  for (const auto& name : names) {
    if (!safe_server_name(name)) return fail(EngineErrorKind::Sandbox, kUnsafeName);
  }
  return names;
}

asio::awaitable<Result<std::vector<std::string>>> list_codex_mcp_servers(rt::Runtime& runtime,
                                                                         const host::ProviderHost& host,
                                                                         const host::ProviderProgramEntry& entry,
                                                                         host::TimeLimit limit) {
  std::vector<std::string> args;
  for (const auto& value : codex_config_switches()) {
    args.emplace_back("--config");
    args.push_back(value);
  }
  args.insert(args.end(), {"mcp", "list", "--json"});
  auto run = co_await host::run_provider_command_async(runtime, host, entry, std::move(args), limit);
  if (!run) co_return std::unexpected(std::move(run.error()));
  // A command that ran but did not succeed is refused before its output is looked at; partial
  // output could pass for a short list.
  if (!run->success) co_return fail(EngineErrorKind::Sandbox, kListingFailed);
  co_return parse_mcp_server_list(run->output);
}

// For the names "files" and "a.b" this gives "app-server", then --config
// mcp_servers={"files"={enabled=false},"a.b"={enabled=false}}, the switches, and --config
// mcp_servers.files.enabled=false: 15 arguments. With no names the table is left out and 11
// remain.
std::vector<std::string> codex_app_server_args(const std::vector<std::string>& names) {
  std::vector<std::string> args{"app-server"};
  if (!names.empty()) {
    std::string table = "mcp_servers={";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) table += ',';
      // append_escaped writes the surrounding quotes too, so a name holding a dot, a quote or a
      // comma stays one key of the table.
      json::append_escaped(table, names[i]);
      table += "={enabled=false}";
    }
    table += '}';
    args.emplace_back("--config");
    args.push_back(std::move(table));
  }
  for (const auto& value : codex_config_switches()) {
    args.emplace_back("--config");
    args.push_back(value);
  }
  for (const auto& name : names) {
    // In a dotted key "." would start a further level and "=" would end the key, so such names
    // rely on the quoted table alone.
    if (name.find_first_of(".=") != std::string::npos) continue;
    args.emplace_back("--config");
    args.push_back("mcp_servers." + name + ".enabled=false");
  }
  return args;
}

EngineError codex_error(const js::value* error) {
  std::string message = "Codex failed";
  if (error != nullptr) {
    if (const js::value* text = find_path(*error, {"message"}); text != nullptr && text->is_string()) {
      message = std::string(text->get_string());
    }
  }
  // The kind given here is provisional; it is replaced once the text has been classified.
  EngineError result = new_engine_error(EngineErrorKind::Protocol, message);
  // The message has been cut to 400 bytes by now, so the full object is appended to let the
  // classifier see words past the cut. With no error object the judged text is "Codex failed
  // null".
  std::string judged = result.message + " " + (error != nullptr ? json::write_compact(*error) : std::string("null"));
  result.kind = classify_failure(judged);
  return result;
}

std::expected<js::value, RpcError> CodexHandler::answer_request(std::string_view method, const js::value&) {
  // Recorded for approvals as well: the decline below answers Codex, while this failure waits for
  // take_failure. A later request overwrites an earlier one.
  failure_ = new_engine_error(EngineErrorKind::ToolDenied, "Codex asked for " + std::string(method));
  if (ends_with(method, "/requestApproval") || method == "execCommandApproval" || method == "applyPatchApproval") {
    return js::value{{"decision", "decline"}};
  }
  return std::unexpected(refused_request(method));
}

// Reports in two ways: a returned error is a refusal to go on, while the turn's own end, good or
// bad, is stored in outcome_ and nothing is returned.
std::optional<EngineError> CodexHandler::take_notification(std::string_view method, const js::value& params) {
  if (method == "item/started") {
    const js::value* type = find_path(params, {"item", "type"});
    // A missing or non-text type becomes an empty name, which is no text item, so an
    // unidentifiable item is denied like a tool.
    std::string_view name = type != nullptr && type->is_string() ? std::string_view(type->get_string()) : "";
    if (!is_text_item(name)) {
      return new_engine_error(EngineErrorKind::ToolDenied, "Codex started a " + std::string(name) + " item");
    }
  } else if (method == "item/agentMessage/delta") {
    const js::value* delta = find_path(params, {"delta"});
    if (delta != nullptr && delta->is_string() && !delta->get_string().empty() && turn_ != nullptr) {
      (*turn_)(TurnEvent::delta(std::string(delta->get_string())));
    }
  } else if (method == "error") {
    const js::value* retry = find_path(params, {"willRetry"});
    // An error is passed over just when willRetry is literally true; an absent or non-boolean flag
    // counts as final.
    if (!(retry != nullptr && retry->is_bool() && retry->get_bool())) {
      outcome_ = std::unexpected(codex_error(find_path(params, {"error"})));
    }
  } else if (method == "turn/completed") {
    // An error notification may have set the outcome already. Keeping it preserves the specific
    // error when a completion follows.
    if (!outcome_) {
      const js::value* status = find_path(params, {"turn", "status"});
      if (status != nullptr && status->is_string() && status->get_string() == "completed") {
        outcome_ = std::string("end_turn");
      } else if (status != nullptr && status->is_string() && status->get_string() == "interrupted") {
        outcome_ = std::string("interrupted");
      } else {
        // Any other status, or none, is a failure; without an error object the message is "Codex
        // failed".
        outcome_ = std::unexpected(codex_error(find_path(params, {"turn", "error"})));
      }
    }
  }
  return std::nullopt;
}

// Empties the slot as it reads it, so one failure is handed out once.
std::optional<EngineError> CodexHandler::take_failure() { return std::exchange(failure_, std::nullopt); }

// The reference and view parameters are not copied into the coroutine, so the caller must keep
// them alive until it has finished. The order of the four messages matters: turn/start needs the
// id that thread/start returns.
asio::awaitable<Result<std::string>> codex_conversation(ProviderStdio stdio, const std::filesystem::path& scratch,
                                                        const std::optional<std::string>& model,
                                                        const std::string& prompt, const TurnEventSink& sink,
                                                        std::string_view app_version, JsonRpcLimits limits) {
  JsonRpcChannel channel = open_channel(co_await asio::this_coro::executor, std::move(stdio), limits);
  CodexHandler handler(&sink);

  auto initialized = co_await request(channel, "initialize", initialize_params(app_version), handler);
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  if (auto sent = co_await jsonrpc_notify(channel, "initialized", js::object()); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  auto thread = co_await request(channel, "thread/start", thread_start_params(scratch, model), handler);
  if (!thread) co_return std::unexpected(std::move(thread.error()));
  const js::value* thread_id = find_path(*thread, {"thread", "id"});
  if (thread_id == nullptr || !thread_id->is_string()) co_return fail(EngineErrorKind::Protocol, "Codex returned no thread");
  auto started = co_await request(channel, "turn/start", turn_start_params(thread_id->get_string(), prompt), handler);
  if (!started) co_return std::unexpected(std::move(started.error()));

  // Tested before the first read, so an outcome already held after turn/start ends the turn
  // without waiting for another message.
  while (!handler.has_outcome()) {
    auto message = co_await jsonrpc_read_message(channel);
    if (!message) co_return std::unexpected(std::move(message.error()));
    auto view = classify_agent_message(*message);
    // Messages that are neither requests nor notifications have no one waiting for them here and
    // are skipped.
    if (view.kind != AgentMessageView::Kind::Request && view.kind != AgentMessageView::Kind::Notification) continue;
    if (auto served = co_await serve_agent_message(channel, *message, handler); !served) {
      co_return std::unexpected(std::move(served.error()));
    }
  }
  // The loop ends normally only with an outcome present, so the dereference is valid.
  co_return std::move(*handler.take_outcome());
}

}  // namespace orv
