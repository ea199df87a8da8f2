/*
 * Admits a chat turn: validates the request, registers it in the shared turn table and spawns its
 * task. All request checks come before the lock, and registration comes before the spawn, so a
 * running task finds its entry in place when it removes it at the end.
 */
#include "local-providers/turns/turn_admission.hpp"

#include "local-providers/engine/provider_engine.hpp"
#include "local-providers/engine/settings_rules.hpp"
#include "local-providers/runtime/notify.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "local-providers/turns/turn_driver.hpp"

namespace orv {

Result<std::string> admit_turn(const ProviderEngine& engine, std::string_view provider_id, std::string_view model,
                               std::vector<ChatMessage> messages, TurnEventSink sink) {
  auto entry = find_provider(*engine.catalogue, provider_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto checked = check_model_id(model); !checked) return std::unexpected(std::move(checked.error()));

  const TurnLimits& limits = engine.turn_limits;
  if (messages.empty() || messages.size() > limits.max_messages) {
    return fail(EngineErrorKind::InvalidRequest, "a turn takes 1 to " + std::to_string(limits.max_messages) + " messages");
  }
  std::size_t bytes = 0;
  // Only message contents count towards the limit, not roles or labels.
  for (const auto& message : messages) bytes += message.content.size();
  if (bytes > limits.max_content_bytes) {
    return fail(EngineErrorKind::InvalidRequest, "the messages exceed the turn size limit");
  }
  if (messages.back().role != ChatRole::User) {
    return fail(EngineErrorKind::InvalidRequest, "the last message must be the person's");
  }

  std::optional<std::string> turn_model;
  if (model == "default") {
    turn_model = default_model_for(*engine.preferences, provider_id);
  } else {
    turn_model = std::string(model);
  }

  TurnCancel cancel = std::make_shared<rt::Notify>();
  std::string id;
  {
    TurnTable& table = *engine.turns;
    // One lock covers both the size check and the insertion, so two simultaneous admissions cannot
    // share the last free place.
    std::lock_guard lock(table.mutex_);
    if (table.entries_.size() >= limits.max_turns) {
      return fail(EngineErrorKind::UsageLimit, "too many local turns are running");
    }
    // The number is drawn only after the capacity check, so a refused turn uses none.
    id = "turn-" + std::to_string(engine.turn_counter->fetch_add(1));
    table.entries_.emplace(id, cancel);
  }

  // From here the record owns the turn's end: if its task is dropped, the destructor removes the
  // entry. The id is copied because it is also returned.
  TurnRecord record(engine, id, std::move(cancel), std::move(*entry), std::move(turn_model), std::move(messages),
                    std::move(sink));
  engine.runtime->spawn(run_turn_task(std::move(record)));
  return id;
}

}  // namespace orv
