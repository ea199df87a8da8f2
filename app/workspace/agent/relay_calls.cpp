/*
 * Carries a workspace call from the relay through grant, lock and work to one answer.
 * serve_agent_call picks the grant, then races the work, which first queues for the shared lock,
 * against a watcher of the grant's revocation flag. Its outcome starts as the revoked error and
 * gives way only to a failed pick or to a call that finished while its grant still stood.
 * RelayWorkspaceCalls starts this as a runtime task and returns a function that aborts it.
 */
#include "app/workspace/agent/relay_calls.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "local-providers/runtime/race.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv::workspace {
namespace {

using Kind = EngineErrorKind;

// Works without a case per call kind because every alternative of `input` has a `workspace` field
// of the same type; a new kind without one does not compile.
std::optional<std::uint32_t> workspace_of(const relay::AgentCall& call) {
  return std::visit([](const auto& input) { return input.workspace; }, call.input);
}

// Clears the page's acting mark however the call branch ends, also when it
// is dropped at a wait.
struct ActingMark {
  WorkspaceRegistry& registry;
  explicit ActingMark(WorkspaceRegistry& r, std::uint32_t id) : registry(r) { registry.set_acting(id); }
  ~ActingMark() { registry.set_acting(std::nullopt); }
  // A copy's destructor would clear the mark while the call is still running.
  ActingMark(const ActingMark&) = delete;
  ActingMark& operator=(const ActingMark&) = delete;
};

boost::asio::awaitable<Result<AgentResult>> call_branch(std::shared_ptr<WorkspaceRegistry> registry,
                                                        std::shared_ptr<rt::AsyncMutex> calls, ActiveGrant grant,
                                                        std::shared_ptr<const AgentHost> host, relay::AgentCall call) {
  auto guard = co_await calls->lock();
  if (!guard) co_return std::unexpected(command_error(Kind::ToolDenied, kAccessRevoked));
  // The grant was picked before the wait for the lock and may have been revoked in the queue, so
  // it is tested again before any work starts.
  if (access_revoked(grant.revoked)) co_return std::unexpected(command_error(Kind::ToolDenied, kAccessRevoked));
  // Set only under the lock, so waiting calls do not show their folder. Being declared after
  // `guard`, the mark is cleared before the lock is released and cannot wipe the next call's mark.
  // The id must be read here, before `grant` is moved away.
  ActingMark acting(*registry, grant.folder->id);
  co_return co_await run_agent_call(std::move(grant), std::move(host), std::move(call));
}

// Ends once the grant is revoked (or its flag's sender is gone).
boost::asio::awaitable<void> revoke_branch(RevokedFlag revoked) {
  for (;;) {
    // Tested before the first wait, so a grant that is already revoked ends the race at once. A
    // change that leaves the grant standing just loops back to waiting.
    if (access_revoked(revoked)) co_return;
    auto changed = co_await revoked.changed();
    if (!changed && !access_revoked(revoked)) co_return;  // cancelled
  }
}

}  // namespace

Result<ActiveGrant> pick_grant(const WorkspaceRegistry& registry, std::optional<std::uint32_t> workspace) {
  if (workspace) {
    auto grant = registry.active_grant(*workspace);
    if (!grant) return std::unexpected(command_error(Kind::ToolDenied, kFolderNotGranted));
    return std::move(*grant);
  }
  // Without a named workspace the choice is made only when it is unambiguous: no grant is an
  // error, one is taken, and several are listed back to the caller.
  const GrantsState state = registry.grants_snapshot();
  if (state.grants.empty()) return std::unexpected(command_error(Kind::ToolDenied, kNoFolderGranted));
  if (state.grants.size() == 1) {
    auto grant = registry.active_grant(state.grants.front().workspace);
    // The snapshot and this lookup are separate steps; a grant that vanished in between is
    // reported as if there had been none.
    if (!grant) return std::unexpected(command_error(Kind::ToolDenied, kNoFolderGranted));
    return std::move(*grant);
  }
  std::vector<std::string> items;
  items.reserve(state.grants.size());
  for (const auto& view : state.grants) items.push_back(std::to_string(view.workspace) + " (" + view.name + ")");
  // Sorted as text, so the message does not depend on the registry's order: grants 2 "docs" and 10
  // "src" read "10 (src), 2 (docs)".
  std::sort(items.begin(), items.end());
  std::string message(kSeveralFolders);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) message += ", ";
    message += items[i];
  }
  // The providers library's constructor cuts the message to 400 bytes.
  return std::unexpected(new_engine_error(Kind::InvalidRequest, message));
}

boost::asio::awaitable<void> serve_agent_call(std::shared_ptr<WorkspaceRegistry> registry,
                                              std::shared_ptr<rt::AsyncMutex> calls,
                                              std::shared_ptr<const AgentHost> host, relay::AgentCall call,
                                              std::shared_ptr<relay::AnswerSink> sink) {
  // Stays in place when the revocation wins the race, so that case needs no branch of its own
  // below.
  Result<boost::json::value> outcome = std::unexpected(command_error(Kind::ToolDenied, kAccessRevoked));
  auto grant = pick_grant(*registry, workspace_of(call));
  if (!grant) {
    outcome = std::unexpected(std::move(grant).error());
  } else {
    const std::shared_ptr<const OpenFolder> folder = grant->folder;
    const RevokedFlag revoked = grant->revoked;
    auto raced = co_await rt::race(call_branch(registry, calls, *grant, host, std::move(call)), revoke_branch(revoked));
    // An aborted task (a cancel, the session's end) sends nothing itself.
    auto cancel = co_await boost::asio::this_coro::cancellation_state;
    if (cancel.cancelled() != boost::asio::cancellation_type::none) co_return;
    // Index 0 means the work ended first. The flag is read once more because both can happen close
    // together, and a result is withheld once access is gone.
    if (raced.index() == 0 && !access_revoked(revoked)) {
      auto& result = std::get<0>(raced);
      if (!result) {
        outcome = std::unexpected(std::move(result).error());
      } else {
        boost::json::object answer;
        answer["folder"] = folder->name;
        answer["result"] = agent_result_value(*result);
        answer["workspace"] = folder->id;
        outcome = boost::json::value(std::move(answer));
      }
    }
  }
  if (outcome) {
    relay::finish_request(*sink, relay::AnswerBody{relay::AnswerBody::Workspace{std::move(*outcome)}});
  } else {
    relay::finish_request(*sink, relay::engine_error_to_answer(outcome.error()));
  }
}

RelayWorkspaceCalls::RelayWorkspaceCalls(rt::Runtime& runtime, std::shared_ptr<WorkspaceRegistry> registry,
                                         std::shared_ptr<const AgentHost> host)
    : runtime_(runtime), registry_(std::move(registry)), host_(std::move(host)) {}

relay::AbortCall RelayWorkspaceCalls::spawn_agent_call(relay::AgentCall call, std::shared_ptr<relay::AnswerSink> sink) {
  // The task gets its own shared pointers, so it does not refer back to this object. Passing the
  // same `calls_` each time is what makes the calls queue behind one another.
  auto task = runtime_.spawn(serve_agent_call(registry_, calls_, host_, std::move(call), std::move(sink)));
  return [abort = task.abort_handle()] { abort.abort(); };
}

void RelayWorkspaceCalls::revoke_all_grants() { registry_->revoke_all_grants(); }

}  // namespace orv::workspace
