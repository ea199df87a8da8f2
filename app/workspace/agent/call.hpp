// Carrying out one workspace call of the service's assistant on one granted
// folder: reads run at once, every write, edit and command is first put to
// the person, and nothing changes without an approval given in this call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "app/workspace/agent/agent_result.hpp"
#include "app/workspace/agent/prompt.hpp"
#include "local-providers/core/error.hpp"
#include "local-providers/host/provider_host.hpp"
#include "local-providers/relay/client/records.hpp"
#include "local-providers/runtime/clock.hpp"
#include "local-providers/workspace/assistant_exec.hpp"
#include "local-providers/workspace/git_runner.hpp"
#include "local-providers/workspace/registry.hpp"
#include "local-providers/workspace/search.hpp"

namespace orv::workspace {

// What the executor takes of the application besides the folder.
struct AgentHost {
  host::SandboxKind sandbox;
  // Where each assistant command gets its scratch folder.
  std::filesystem::path scratch_root;
  std::shared_ptr<PersonPrompt> prompt;
  // How long the person has to answer one question.
  rt::Duration ask_limit = kAskLimit;
  GitRunnerOptions git;
  SearchLimits search;
  // What the assistant's commands inherit (the application's own
  // environment, cleaned per command) and their output and wait bounds.
  host::EnvPairs command_environment = host::environment_snapshot();
  CommandLimits command_limits;
};

inline constexpr std::string_view kReadOnlyGrant = "the person opened this folder to the assistant read-only";
inline constexpr std::string_view kFolderUnreachable = "the folder could not be reached";

// Runs the call on the grant's folder. A dropped call ends its current wait:
// a blocking step already started runs to its end and its result is
// discarded, and a change not yet approved is never applied.
boost::asio::awaitable<Result<AgentResult>> run_agent_call(ActiveGrant grant, std::shared_ptr<const AgentHost> host,
                                                           relay::AgentCall call);

// Asks the person about a prepared change and applies it only on approval.
boost::asio::awaitable<Result<Written>> apply_approved_change(PreparedChange change, ActiveGrant grant,
                                                              std::shared_ptr<const AgentHost> host);

}  // namespace orv::workspace
