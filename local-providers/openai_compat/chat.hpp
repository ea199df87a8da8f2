// A chat turn on an OpenAI-compatible API (the API-key services, added
// servers and local model servers): one streaming chat completion whose text
// pieces become Delta events.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "local-providers/core/error.hpp"
#include "local-providers/engine/catalogue.hpp"
#include "local-providers/engine/provider_engine.hpp"
#include "local-providers/engine/turn_event.hpp"
#include "local-providers/engine/turn_message.hpp"

namespace orv {

// Gives "end_turn" when the stream ends or says [DONE], or the error that
// ended it. The references must outlive the coroutine.
boost::asio::awaitable<Result<std::string>> run_endpoint_turn(const ProviderEngine& engine, const ProviderEntry& entry,
                                                              const LaunchEndpoint& endpoint,
                                                              const std::optional<std::string>& model,
                                                              const std::vector<ChatMessage>& messages,
                                                              const TurnEventSink& sink);

}  // namespace orv
