// The task of one admitted turn and the driver that knows how each kind of
// provider is driven.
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
#include "local-providers/engine/turn_table.hpp"

namespace orv {

// What the driver sees of a turn. The referenced values outlive the driver.
struct TurnView {
  const std::vector<ChatMessage>& messages;
  const TurnEventSink& sink;
  const std::optional<std::string>& model;
};

// Everything a turn's task owns. A record whose task never ran to its end
// (the runtime was shutting down) still ends its turn on destruction: the
// entry is removed and the sink hears Cancelled.
struct TurnRecord {
  TurnRecord(ProviderEngine engine, std::string id, TurnCancel cancel, ProviderEntry entry,
             std::optional<std::string> model, std::vector<ChatMessage> messages, TurnEventSink sink);
  TurnRecord(TurnRecord&& other) noexcept;
  TurnRecord& operator=(TurnRecord&&) = delete;
  ~TurnRecord();

  // Removes the entry, then hands the final event to the sink and drops it.
  void finish(TurnEvent final_event);

  ProviderEngine engine;
  std::string id;
  TurnCancel cancel;
  ProviderEntry entry;
  std::optional<std::string> model;
  std::vector<ChatMessage> messages;
  TurnEventSink sink;
  bool finished = false;
};

// Races the driver against the cancel handle, drops the driver when the
// cancel wins (ending its process or closing its connection), removes the
// turn from the table, and only then hands the one final event to the sink.
boost::asio::awaitable<void> run_turn_task(TurnRecord record);

// Dispatches on the entry's launch kind and streams Delta events into the
// view's sink; gives the stop reason or the error.
boost::asio::awaitable<Result<std::string>> drive_turn(const ProviderEngine& engine, const ProviderEntry& entry,
                                                       TurnView view);

// The prompt text the command-line agents receive: a single user message as
// it is; otherwise the instruction and each message in a tagged block.
std::string flatten_conversation(const std::vector<ChatMessage>& messages);

}  // namespace orv
