/*
 * Looks up, cancels and removes running turns, with each access to the shared map made under its
 * mutex.
 */
#include "local-providers/engine/turn_table.hpp"

#include "local-providers/runtime/notify.hpp"

namespace orv {

std::size_t TurnTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool TurnTable::contains(std::string_view turn_id) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(std::string(turn_id));
}

void cancel_pending(TurnTable& table, std::string_view turn_id) {
  TurnCancel cancel;
  {
    std::lock_guard lock(table.mutex_);
    auto it = table.entries_.find(std::string(turn_id));
    if (it == table.entries_.end()) return;
    // Copying the shared handle keeps it alive should remove_turn erase the entry before
    // notify_one runs, which happens after the lock is released.
    cancel = it->second;
  }
  cancel->notify_one();
}

void remove_turn(TurnTable& table, const std::string& turn_id) {
  std::lock_guard lock(table.mutex_);
  table.entries_.erase(turn_id);
}

}  // namespace orv
