// What one workspace call of the assistant gives back, and its wire form:
// a JSON object whose keys are written in byte order, with "type" naming the
// variant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

#include "local-providers/workspace/file_tools.hpp"
#include "local-providers/workspace/listing.hpp"
#include "local-providers/workspace/search.hpp"

namespace orv::workspace {

// The outcome of one assistant command.
struct ExecResult {
  std::optional<std::int32_t> exit_code;  // none when stopped at its time limit
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  bool timed_out = false;
};

using AgentResult = std::variant<Listing, SearchResult, FileContent, Written, ExecResult>;

// {"type":"listing"|"search"|"file"|"written"|"exec", ...} with sorted keys.
boost::json::value agent_result_value(const AgentResult& result);

}  // namespace orv::workspace
