// The door through which every chat turn enters the engine: the checks of a
// turn request, its entry in the turn table, and the start of its task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "local-providers/core/error.hpp"
#include "local-providers/engine/provider_engine.hpp"
#include "local-providers/engine/turn_event.hpp"
#include "local-providers/engine/turn_message.hpp"
#include "local-providers/engine/turn_table.hpp"

namespace orv {

// Checks the request, resolves the provider and the model, registers the turn
// and starts its task; gives the turn id ("turn-N") at once. The answer flows
// into `sink`. After a refusal nothing remains: no entry, no task, no number
// taken, and the sink released without a call.
Result<std::string> admit_turn(const ProviderEngine& engine, std::string_view provider_id, std::string_view model,
                               std::vector<ChatMessage> messages, TurnEventSink sink);

}  // namespace orv
