// The turn engine's side of stopping a relayed turn: cancel_pending on the
// engine's turn table. Code that holds the engine (the relay session) makes
// one of these for its RelayTurnSinks; it links the running engine.
#pragma once

#include <memory>
#include <string_view>

#include "local-providers/engine/turn_table.hpp"
#include "local-providers/relay/client/answers.hpp"

namespace orv::relay {

class TurnTableCanceller final : public TurnCanceller {
 public:
  explicit TurnTableCanceller(std::shared_ptr<TurnTable> table) : table_(std::move(table)) {}
  void cancel_pending(std::string_view turn_id) override {
    if (table_) orv::cancel_pending(*table_, turn_id);
  }

 private:
  std::shared_ptr<TurnTable> table_;
};

}  // namespace orv::relay
