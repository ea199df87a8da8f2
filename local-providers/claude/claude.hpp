// One chat turn on Claude Code in print mode: the conversation goes in on
// standard input, and the program writes one JSON event per line (its
// stream-json format). Tools, hooks, slash commands, settings sources and MCP
// servers are switched off and no conversation is kept; a tool-use block in
// the output ends the turn.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "local-providers/core/error.hpp"
#include "local-providers/engine/turn_event.hpp"
#include "local-providers/jsonrpc/provider_run.hpp"

namespace orv {

// The program's arguments: the sixteen fixed ones, then "--model" and the
// model only when the turn has one.
std::vector<std::string> claude_args(const std::optional<std::string>& model);

struct ClaudeLimits {
  std::size_t max_line = 8 * 1024 * 1024;  // one read, line feed included
  std::size_t read_buffer = 8192;
};

// Writes the prompt to the program's input while its output is read (a
// prompt larger than the pipe would otherwise deadlock against a program
// that writes before it has drained its input), then reads events until the
// result line. Streamed text pieces go to the sink; a whole assistant message
// is handed on only when no piece was streamed, and never when the program
// made it up itself (its sign-in notice), whose text is kept for the error.
//   `Protocol` "Claude closed its input" / "Claude's output could not be
//   read" / "Claude exited before it finished" / "Claude sent an oversized
//   message"; `ToolDenied` "Claude started a tool; Chat Mode runs none"; a
//   failed result line: its text (else its subtype), kind by the classifier.
boost::asio::awaitable<Result<std::string>> claude_conversation(ProviderStdio stdio, std::string prompt,
                                                                const TurnEventSink& sink, ClaudeLimits limits = {});

}  // namespace orv
