// Turning one text message from the service into work: a cancel stops the
// named request; a request is opened, its id checked against replays and the
// clock, and its body handed to the turn engine, the folders or the browser,
// with an answer channel through which every answer goes back sealed.
// Anything that fails before that channel exists is dropped without a word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "local-providers/relay/client/answers.hpp"
#include "local-providers/relay/crypto/device_keys.hpp"
#include "local-providers/relay/session/relay_state.hpp"
#include "local-providers/relay/session/request_ids.hpp"

namespace orv::relay {

struct TurnRequestLimits {
  std::size_t max_messages = 400;
  std::size_t max_content_bytes = 2'097'152;
  std::uint64_t max_output_bytes = 1'048'576;
};

inline constexpr std::string_view kMalformedRequestMessage = "the request is malformed, too large or carries tools";
inline constexpr std::string_view kNoBrowserMessage = "this device runs no local browser";
inline constexpr std::string_view kNoWorkspaceMessage = "this device opens no folder to the assistant";

// What was done with one message; nothing of it reaches the service.
enum class Opening : std::uint8_t {
  NotAFrame,
  Cancelled,       // a cancel frame (whether or not it found its request)
  NotOpened,       // base64url, key, integrity or answer-key failure
  IdRefused,       // shape, clock window, full table or replay
  Answered,        // refused with an error answer
  Dispatched,      // handed to the engine, the folders or the browser
};

// One connection's context, shared by its frames and answer sinks.
struct RelaySession {
  std::shared_ptr<const DeviceKeys> keys;
  std::shared_ptr<RelayEngine> engine;
  OutgoingSender outgoing;
  std::shared_ptr<PendingRequests> pending;
  std::shared_ptr<SeenRequestIds> seen;
  std::shared_ptr<RelayBrowser> local_browser;
  std::shared_ptr<RelayWorkspace> workspaces;
  TurnRequestLimits turn_limits;
  // The system clock as a FILETIME count; tests move it.
  std::function<std::uint64_t()> clock;
};

Opening open_relay_request(const RelaySession& session, std::string_view text);

// The end of a connection: every pending request is stopped without an answer
// (tasks aborted, turns cancelled).
void stop_pending_requests(PendingRequests& pending, TurnCanceller& engine);

}  // namespace orv::relay
