// The table of running turns (at most four in the whole application) with
// each turn's cancel handle, and cancellation by turn id. Turns enter it
// through admit_turn (local-providers/turns/turn_admission.hpp).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "local-providers/core/error.hpp"
#include "local-providers/engine/turn_event.hpp"
#include "local-providers/engine/turn_message.hpp"

namespace orv {

namespace rt {
class Notify;
}

struct ProviderEngine;

// A turn's cancel handle: a notification with one stored permit. Firing it
// before the turn's task waits leaves the permit for its first wait; firing
// it twice is the same as once.
using TurnCancel = std::shared_ptr<rt::Notify>;

struct TurnLimits {
  std::size_t max_turns = 4;
  std::size_t max_messages = 400;
  std::size_t max_content_bytes = 2'097'152;
};

// The running turns by id. An entry lives from admission until the turn's
// task has finished its turn, whatever the ending; cancelling does not remove
// it. The lock is held only for a lookup, an insertion or a removal.
class TurnTable {
 public:
  TurnTable() = default;
  TurnTable(const TurnTable&) = delete;
  TurnTable& operator=(const TurnTable&) = delete;

  std::size_t size() const;
  bool contains(std::string_view turn_id) const;

 private:
  friend Result<std::string> admit_turn(const ProviderEngine& engine, std::string_view provider_id,
                                        std::string_view model, std::vector<ChatMessage> messages,
                                        TurnEventSink sink);
  friend void cancel_pending(TurnTable& table, std::string_view turn_id);
  friend void remove_turn(TurnTable& table, const std::string& turn_id);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, TurnCancel> entries_;
};

// Fires the cancel handle of the running turn with this id; an unknown id is
// ignored.
void cancel_pending(TurnTable& table, std::string_view turn_id);

// Removes a turn's entry (its task does this when it ends).
void remove_turn(TurnTable& table, const std::string& turn_id);

}  // namespace orv
