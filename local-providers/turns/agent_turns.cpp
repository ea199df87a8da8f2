/*
 * Runs one chat turn on a command-line agent in a child process. Each turn function packs what is
 * particular to its dialect into a launch builder and a conversation callback, then hands both to
 * the shared frame, which creates the scratch folder, builds the launch, spawns the child, awaits
 * the conversation and passes its outcome through the closing step. The callbacks capture locals
 * of the calling coroutine by reference, which holds only because that coroutine awaits the frame
 * before it returns. Failures travel back as Result values, and the first one before the spawn
 * ends the turn.
 */
#include "local-providers/turns/agent_turns.hpp"
// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete when it inlines their class-specific allocation; the pair
// is Asio's own and matches (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>
#include <variant>

#include "local-providers/acp/acp.hpp"
#include "local-providers/antigravity/antigravity.hpp"
#include "local-providers/claude/claude.hpp"
#include "local-providers/codex/codex.hpp"
#include "local-providers/engine/program_entry.hpp"
#include "local-providers/jsonrpc/provider_run.hpp"
#include "local-providers/process/scratch.hpp"
#include "local-providers/turns/turn_driver.hpp"

namespace orv {
namespace asio = boost::asio;

// The arguments are moved into the closure because the builder runs later, inside the frame, when
// the caller's vector may be gone.
AgentLaunchBuilder program_launch(std::vector<std::string> args) {
  return [args = std::move(args)](const host::ProviderHost& host, const host::ProviderProgramEntry& entry,
                                  const std::filesystem::path& scratch) -> Result<host::ProviderLaunchSpec> {
    auto program = host::resolve_provider_program(host, entry);
    if (!program) return std::unexpected(std::move(program.error()));
    return host::provider_environment(host, entry, *program, args, scratch);
  };
}

namespace {

// An engine without an HTTP part yields an empty version string, not an error.
std::string app_version(const ProviderEngine& engine) { return engine.http ? engine.http->app_version : std::string(); }

// The pointer is borrowed from the engine, so it must not be used after the engine is gone.
Result<const host::ProviderHost*> engine_host(const ProviderEngine& engine) {
  if (!engine.host) return fail(EngineErrorKind::Sandbox, "the provider host is not ready");
  return engine.host.get();
}

}  // namespace

asio::awaitable<Result<std::string>> run_agent_frame(const ProviderEngine& engine, const ProviderEntry& entry,
                                                     const AgentLaunchBuilder& launch,
                                                     const AgentConversation& conversation) {
  // Checked first, so that a missing host leaves no scratch folder behind.
  auto host = engine_host(engine);
  if (!host) co_return std::unexpected(std::move(host.error()));
  // Declared before the child, so that it is removed after the child's tree
  // has ended.
  auto scratch = process::create_scratch_dir((*host)->scratch_root);
  if (!scratch) co_return std::unexpected(std::move(scratch.error()));
  const std::filesystem::path folder = scratch->path();
  // Lives outside the inner block so that it survives the child; the empty string is overwritten
  // before it can be returned.
  Result<std::string> outcome = std::string();
  {
    auto spec = launch(**host, program_entry(entry), folder);
    if (!spec) co_return std::unexpected(std::move(spec.error()));
    auto child = host::spawn_provider(*spec, **host);
    if (!child) co_return std::unexpected(std::move(child.error()));
    // An error is not returned at once: the closing step needs it while the child still exists.
    outcome = co_await conversation(*child, folder);
    outcome = co_await finish_provider_run(std::move(outcome), *child);
  }
  co_return outcome;
}

asio::awaitable<Result<std::string>> run_claude_turn(const ProviderEngine& engine, const ProviderEntry& entry,
                                                     const std::optional<std::string>& model,
                                                     const std::vector<ChatMessage>& messages,
                                                     const TurnEventSink& sink) {
  std::string prompt = flatten_conversation(messages);
  // This closure is itself a coroutine and reaches its captures through the closure object, so the
  // named local must stay alive until the frame has finished.
  AgentConversation conversation = [&](host::ProviderChild& child,
                                       const std::filesystem::path&) -> asio::awaitable<Result<std::string>> {
    auto stdio = take_stdio(child, "Claude");
    if (!stdio) co_return std::unexpected(std::move(stdio.error()));
    // The prompt is moved out, so this callback can run only once; the frame calls it exactly
    // once.
    co_return co_await claude_conversation(std::move(*stdio), std::move(prompt), sink);
  };
  co_return co_await run_agent_frame(engine, entry, program_launch(claude_args(model)), conversation);
}

asio::awaitable<Result<std::string>> run_codex_turn(const ProviderEngine& engine, const ProviderEntry& entry,
                                                    const std::optional<std::string>& model,
                                                    const std::vector<ChatMessage>& messages,
                                                    const TurnEventSink& sink) {
  // The listing below needs the host before the frame starts; the frame then repeats the check for
  // itself.
  auto host = engine_host(engine);
  if (!host) co_return std::unexpected(std::move(host.error()));
  // The server names go into the app server's arguments, so a failed listing ends the turn before
  // the scratch folder and the app server exist.
  auto names = co_await list_codex_mcp_servers(*engine.runtime, **host, program_entry(entry));
  if (!names) co_return std::unexpected(std::move(names.error()));
  std::string prompt = flatten_conversation(messages);
  std::string version = app_version(engine);
  AgentConversation conversation = [&](host::ProviderChild& child,
                                       const std::filesystem::path& scratch) -> asio::awaitable<Result<std::string>> {
    auto stdio = take_stdio(child, "Codex");
    if (!stdio) co_return std::unexpected(std::move(stdio.error()));
    co_return co_await codex_conversation(std::move(*stdio), scratch, model, prompt, sink, version);
  };
  co_return co_await run_agent_frame(engine, entry, program_launch(codex_app_server_args(*names)), conversation);
}

asio::awaitable<Result<std::string>> run_acp_turn(const ProviderEngine& engine, const ProviderEntry& entry,
                                                  const std::optional<std::string>& model,
                                                  const std::vector<ChatMessage>& messages,
                                                  const TurnEventSink& sink) {
  const bool antigravity = std::holds_alternative<LaunchAntigravity>(entry.launch);
  AgentLaunchBuilder launch;
  // Stays default-constructed for declared ACP agents; only the Antigravity branch sets it.
  AcpInitializeCheck check;
  if (antigravity) {
    launch = antigravity_launch;
    check = check_antigravity_version;
  } else if (const auto* acp = std::get_if<LaunchAcp>(&entry.launch)) {
    launch = program_launch(acp->args);
  } else {
    // The driver sends every launch kind it doesn't otherwise recognise here, so this is where an
    // unsupported one is refused, before any process starts.
    co_return fail(EngineErrorKind::InvalidRequest, entry.title + " is not an ACP agent");
  }
  std::string prompt = flatten_conversation(messages);
  std::string version = app_version(engine);
  AgentConversation conversation = [&](host::ProviderChild& child,
                                       const std::filesystem::path& scratch) -> asio::awaitable<Result<std::string>> {
    // The whole child is passed on, whereas the Claude and Codex callbacks take its streams out
    // first.
    co_return co_await acp_conversation(child, check, scratch, model, prompt, sink, version);
  };
  co_return co_await run_agent_frame(engine, entry, launch, conversation);
}

}  // namespace orv
