#include "local-providers/turns/turn_driver.hpp"
// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete when it inlines their class-specific allocation; the pair
// is Asio's own and matches (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <type_traits>
#include <variant>

#include "local-providers/openai_compat/chat.hpp"
#include "local-providers/turns/agent_turns.hpp"
#include "local-providers/runtime/notify.hpp"
#include "local-providers/runtime/race.hpp"

namespace orv {
namespace asio = boost::asio;

TurnRecord::TurnRecord(ProviderEngine engine_, std::string id_, TurnCancel cancel_, ProviderEntry entry_,
                       std::optional<std::string> model_, std::vector<ChatMessage> messages_, TurnEventSink sink_)
    : engine(std::move(engine_)),
      id(std::move(id_)),
      cancel(std::move(cancel_)),
      entry(std::move(entry_)),
      model(std::move(model_)),
      messages(std::move(messages_)),
      sink(std::move(sink_)) {}

TurnRecord::TurnRecord(TurnRecord&& other) noexcept
    : engine(std::move(other.engine)),
      id(std::move(other.id)),
      cancel(std::move(other.cancel)),
      entry(std::move(other.entry)),
      model(std::move(other.model)),
      messages(std::move(other.messages)),
      sink(std::move(other.sink)),
      finished(std::exchange(other.finished, true)) {}

TurnRecord::~TurnRecord() {
  if (!finished) finish(TurnEvent::cancelled());
}

void TurnRecord::finish(TurnEvent final_event) {
  if (finished) return;
  finished = true;
  if (engine.turns) remove_turn(*engine.turns, id);
  TurnEventSink last = std::move(sink);
  last(std::move(final_event));
}

asio::awaitable<void> run_turn_task(TurnRecord record) {
  TurnEvent final_event = TurnEvent::cancelled();
  try {
    TurnView view{record.messages, record.sink, record.model};
    // The race cancels the loser and waits until it has ended, so a driver
    // that lost has dropped its child process or HTTP response by now.
    auto outcome = co_await rt::race(drive_turn(record.engine, record.entry, view), record.cancel->notified());
    if (auto* driven = std::get_if<0>(&outcome)) {
      final_event = *driven ? TurnEvent::done(std::move(**driven)) : TurnEvent::failed(std::move(driven->error()));
    }
  } catch (const std::exception&) {
    // A cancelled task unwinds here; a driver that threw ends its turn too.
    final_event = TurnEvent::cancelled();
  }
  record.finish(std::move(final_event));
}

asio::awaitable<Result<std::string>> drive_turn(const ProviderEngine& engine, const ProviderEntry& entry,
                                                TurnView view) {
  if (const LaunchEndpoint* endpoint = entry.endpoint()) {
    co_return co_await run_endpoint_turn(engine, entry, *endpoint, view.model, view.messages, view.sink);
  }
  if (std::holds_alternative<LaunchClaude>(entry.launch)) {
    co_return co_await run_claude_turn(engine, entry, view.model, view.messages, view.sink);
  }
  if (std::holds_alternative<LaunchCodex>(entry.launch)) {
    co_return co_await run_codex_turn(engine, entry, view.model, view.messages, view.sink);
  }
  co_return co_await run_acp_turn(engine, entry, view.model, view.messages, view.sink);
}

std::string flatten_conversation(const std::vector<ChatMessage>& messages) {
  if (messages.size() == 1 && messages.front().role == ChatRole::User) return messages.front().content;
  std::string prompt =
      "Continue this conversation. Answer the last user message as the assistant, in plain text, without tools.\n";
  for (const auto& message : messages) {
    std::string_view label = message.role == ChatRole::System ? "System"
                             : message.role == ChatRole::User ? "User"
                                                              : "Assistant";
    prompt.append("\n<").append(label).append(">\n");
    prompt.append(message.content);
    prompt.append("\n</").append(label).append(">\n");
  }
  return prompt;
}

}  // namespace orv
