// The assistant's command tool on a granted folder: the command is checked
// and prepared, put to the person exactly as it will run, and only on
// approval run confined (see local-providers/workspace/assistant_exec.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "app/workspace/agent/agent_result.hpp"
#include "app/workspace/agent/call.hpp"
#include "local-providers/core/error.hpp"
#include "local-providers/relay/client/records.hpp"
#include "local-providers/workspace/registry.hpp"

namespace orv::workspace {

// Runs one command of the assistant in the grant's folder (the grant's mode
// was checked by the caller). Nothing starts before the person approves; a
// revoke before the start refuses it; a dropped call ends the command's
// whole process tree and releases its scratch folder.
boost::asio::awaitable<Result<ExecResult>> run_assistant_command(ActiveGrant grant,
                                                                 std::shared_ptr<const AgentHost> host,
                                                                 relay::ExecInput input);

}  // namespace orv::workspace
