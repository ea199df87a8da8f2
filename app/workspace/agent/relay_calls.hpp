// Serving the relay's workspace calls: each call picks its folder from the
// person's grants, waits its turn (one call at a time on the whole desktop),
// shows the page which folder the assistant works in, stops when the person
// turns the folder's access off, and answers once with the result or the
// error.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/workspace/agent/call.hpp"
#include "local-providers/relay/client/answers.hpp"
#include "local-providers/relay/session/relay_state.hpp"
#include "local-providers/runtime/async_mutex.hpp"
#include "local-providers/workspace/registry.hpp"

namespace orv::rt {
class Runtime;
}

namespace orv::workspace {

inline constexpr std::string_view kFolderNotGranted = "the person has not opened this folder to the assistant";
inline constexpr std::string_view kNoFolderGranted = "the person has not opened any folder to the assistant";
inline constexpr std::string_view kSeveralFolders = "several folders are open to the assistant; name one as workspace: ";

// The grant a call works on, picked by its "workspace" input.
Result<ActiveGrant> pick_grant(const WorkspaceRegistry& registry, std::optional<std::uint32_t> workspace);

// Runs one call to its final answer through `sink`. `calls` is the lock that
// serialises every workspace call of the desktop. Aborted, it sends nothing.
boost::asio::awaitable<void> serve_agent_call(std::shared_ptr<WorkspaceRegistry> registry,
                                              std::shared_ptr<rt::AsyncMutex> calls,
                                              std::shared_ptr<const AgentHost> host, relay::AgentCall call,
                                              std::shared_ptr<relay::AnswerSink> sink);

class RelayWorkspaceCalls final : public relay::RelayWorkspace {
 public:
  RelayWorkspaceCalls(rt::Runtime& runtime, std::shared_ptr<WorkspaceRegistry> registry,
                      std::shared_ptr<const AgentHost> host);
  relay::AbortCall spawn_agent_call(relay::AgentCall call, std::shared_ptr<relay::AnswerSink> sink) override;
  void revoke_all_grants() override;

 private:
  rt::Runtime& runtime_;
  std::shared_ptr<WorkspaceRegistry> registry_;
  std::shared_ptr<const AgentHost> host_;
  std::shared_ptr<rt::AsyncMutex> calls_ = std::make_shared<rt::AsyncMutex>();
};

}  // namespace orv::workspace
