// The turns of the command-line agents: the frame every child-process
// dialect runs in (a scratch folder, the program, its environment, the
// confined start, the streams, the closing step), and the branches that put
// each dialect in it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "local-providers/core/error.hpp"
#include "local-providers/engine/catalogue.hpp"
#include "local-providers/engine/provider_engine.hpp"
#include "local-providers/engine/turn_event.hpp"
#include "local-providers/engine/turn_message.hpp"
#include "local-providers/host/provider_host.hpp"
#include "local-providers/host/provider_process.hpp"

namespace orv {

// How the frame gets its launch once the scratch folder exists.
using AgentLaunchBuilder = std::function<Result<host::ProviderLaunchSpec>(
    const host::ProviderHost& host, const host::ProviderProgramEntry& entry, const std::filesystem::path& scratch)>;

// The program found on the search path and the environment with `args`.
AgentLaunchBuilder program_launch(std::vector<std::string> args);

// What runs on the started child: the stop reason or the error.
using AgentConversation = std::function<boost::asio::awaitable<Result<std::string>>(
    host::ProviderChild& child, const std::filesystem::path& scratch)>;

// Scratch folder, launch, confined start, the conversation, then the closing
// step that may re-kind a protocol failure from the child's error stream.
// The child (and its whole process tree) goes first, then the scratch
// folder, on every way out, a cancelled turn's included.
boost::asio::awaitable<Result<std::string>> run_agent_frame(const ProviderEngine& engine, const ProviderEntry& entry,
                                                            const AgentLaunchBuilder& launch,
                                                            const AgentConversation& conversation);

boost::asio::awaitable<Result<std::string>> run_claude_turn(const ProviderEngine& engine, const ProviderEntry& entry,
                                                            const std::optional<std::string>& model,
                                                            const std::vector<ChatMessage>& messages,
                                                            const TurnEventSink& sink);

// The MCP listing first (a run of its own), then the app server in the frame.
boost::asio::awaitable<Result<std::string>> run_codex_turn(const ProviderEngine& engine, const ProviderEntry& entry,
                                                           const std::optional<std::string>& model,
                                                           const std::vector<ChatMessage>& messages,
                                                           const TurnEventSink& sink);

// Declared ACP agents and the built-in ones, and Antigravity with its own
// launch and version check.
boost::asio::awaitable<Result<std::string>> run_acp_turn(const ProviderEngine& engine, const ProviderEntry& entry,
                                                         const std::optional<std::string>& model,
                                                         const std::vector<ChatMessage>& messages,
                                                         const TurnEventSink& sink);

}  // namespace orv
