/*
 * Takes a page command from its name to its answer. The handler finds the command in the registry
 * and spawns run_command, which reads the arguments, wipes the originals, asks the gate, awaits
 * the body and resolves or rejects the call. Each return in run_command comes after an answer, so
 * the page isn't left waiting.
 */
#include "app/commands/dispatch.hpp"

#include "app/commands/bodies.hpp"
#include "app/commands/gate.hpp"
#include "local-providers/core/secret.hpp"

namespace orv::commands {

std::string argument_error_text(std::string_view key, std::string_view command) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += '`';
  return text;
}

namespace {

// The member of that key, or null; a doubled key counts as unreadable.
std::expected<const json::Value*, bool> member(const json::Value& args, std::string_view key) {
  // Arguments that are not an object read as if each key were absent, so a command with only
  // optional arguments still runs.
  const json::Object* object = args.as_object();
  if (!object) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : *object) {
    if (m.key != key) continue;
    if (found) return std::unexpected(false);
    found = &m.value;
  }
  return found;
}

// An empty result means the argument is refused; an optional one that was left out gives a
// monostate instead, which keeps its place in the list.
std::optional<ArgValue> read_one(const ArgSpec& spec, const json::Value* v, const std::function<webview::Channel(std::uint64_t)>& bind) {
  const bool absent = v == nullptr || v->is_null();
  switch (spec.type) {
    case ArgType::Bool:
      if (!absent && v->as_bool()) return ArgValue(*v->as_bool());
      return std::nullopt;
    case ArgType::Text:
      if (!absent && v->as_string()) return ArgValue(*v->as_string());
      return std::nullopt;
    case ArgType::OptionalText:
      if (absent) return ArgValue(std::monostate{});
      if (v->as_string()) return ArgValue(*v->as_string());
      return std::nullopt;
    case ArgType::U16:
    case ArgType::U32: {
      if (absent) return std::nullopt;
      // Both widths are stored as a 64-bit number; only the limit differs, 65535 or 4294967295.
      auto n = json::read_unsigned(*v, spec.type == ArgType::U16 ? 0xFFFFu : 0xFFFFFFFFu);
      if (!n) return std::nullopt;
      return ArgValue(*n);
    }
    case ArgType::Channel: {
      if (absent || !bind) return std::nullopt;
      const json::Object* object = v->as_object();
      // The channel must be an object with exactly one member, under the channel key. The id is
      // checked in full before bind is called, and 0 is refused.
      if (!object || object->size() != 1 || (*object)[0].key != webview::kChannelKey) return std::nullopt;
      auto id = json::read_unsigned((*object)[0].value, webview::kMaxChannelId);
      if (!id || *id == 0) return std::nullopt;
      return ArgValue(bind(*id));
    }
    case ArgType::Value:
      // The command's own check of the form runs for this type alone.
      if (absent || (spec.check && !spec.check(*v))) return std::nullopt;
      return ArgValue(*v);
    case ArgType::OptionalValue:
      if (absent) return ArgValue(std::monostate{});
      return ArgValue(*v);
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<std::string>> answer_not_in_build(CommandInput) {
  co_return std::unexpected(command_error(EngineErrorKind::Unavailable, kNotInThisBuild));
}

}  // namespace

// Keys that the spec doesn't list are ignored. The error is a view of the spec's key, not of the
// page's text, so it stays readable after run_command wipes the arguments.
std::expected<std::vector<ArgValue>, std::string_view> read_arguments(
    const CommandSpec& spec, const json::Value& args, const std::function<webview::Channel(std::uint64_t)>& bind_channel) {
  std::vector<ArgValue> out;
  out.reserve(spec.args.size());
  for (const auto& arg : spec.args) {
    auto found = member(args, arg.key);
    if (!found) return std::unexpected(arg.key);
    auto value = read_one(arg, *found, bind_channel);
    if (!value) return std::unexpected(arg.key);
    out.push_back(std::move(*value));
  }
  return out;
}

CommandBody body_of(std::string_view command) {
  for (auto* lookup : {window_command_body, notification_command_body, provider_command_body, device_command_body,
                       workspace_command_body, terminal_command_body, local_browser_command_body,
                       browser_command_body}) {
    // An empty body means the feature doesn't own the name, and the next one is asked; the first
    // match wins.
    if (CommandBody body = lookup(command)) return body;
  }
  return answer_not_in_build;
}

boost::asio::awaitable<void> run_command(const CommandSpec& spec, webview::CommandCall call,
                                         std::shared_ptr<const shell::ShellState> shell) {
  if (!shell) {
    call.resolver.refuse("the desktop app is not ready");
    co_return;
  }
  auto args = read_arguments(spec, call.args, call.channel);
  // The argument text may hold a key or a proxy password: the values read
  // above are all the command gets.
  json::wipe_strings(call.args);
  if (!args) {
    call.resolver.refuse(argument_error_text(args.error(), spec.name));
    co_return;
  }
  // Must come before the shell is moved into the input below. A null flag counts as no update
  // required.
  if (auto gate = check_caller(call.caller, shell->update_required && shell->update_required->load()); !gate) {
    call.resolver.reject_json(gate.error().page_json());
    co_return;
  }
  CommandInput input{.shell = std::move(shell), .caller = call.caller, .args = std::move(*args)};
  // The body takes the input by value, so the arguments and its share of the shell live in the
  // coroutine while it is suspended.
  Result<std::string> result = co_await body_of(spec.name)(std::move(input));
  if (result) {
    call.resolver.resolve_json(std::move(*result));
  } else {
    call.resolver.reject_json(result.error().page_json());
  }
}

webview::CommandHandler make_invoke_handler(rt::Runtime& runtime,
                                            std::function<std::shared_ptr<const shell::ShellState>()> state) {
  // The runtime is captured by reference and must outlive the handler.
  return [&runtime, state = std::move(state)](webview::CommandCall& call) {
    const CommandSpec* spec = find_command(call.name);
    if (!spec) return false;
    // The call is moved from only once the name is known, so a call that is not taken is left
    // intact. The state is fetched now, not when the task first runs.
    runtime.spawn(run_command(*spec, std::move(call), state ? state() : nullptr));
    return true;
  };
}

}  // namespace orv::commands
