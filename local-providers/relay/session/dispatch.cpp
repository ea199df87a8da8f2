/*
 * Takes one text frame from parsing to running work, with the pending map as the state shared
 * between starting, cancelling and finishing. A request passes through opening, the id check, the
 * creation of its sink and the parsing of its body, then starts as an engine turn or a spawned
 * task and is recorded under its request id. Work starts before it is recorded, so both recording
 * paths first check under the map's lock whether the final answer has already gone out. Engine
 * calls, aborts and error answers are made after that lock is released.
 */
#include "local-providers/relay/session/dispatch.hpp"

#include <utility>
#include <variant>

#include "local-providers/relay/client/records.hpp"
#include "local-providers/relay/client/request_opening.hpp"

namespace orv::relay {

namespace {

// An id that is not in the map is ignored. A turn's entry stays in place, while a task's entry is
// taken out and answered here.
void cancel_request(const RelaySession& session, const std::string& id) {
  std::optional<PendingRequest> taken;
  std::optional<std::string> turn_id;
  session.pending->with_lock([&](PendingRequests::Map& map) {
    auto it = map.find(id);
    if (it == map.end()) return;
    if (const auto* turn = std::get_if<PendingTurn>(&it->second)) {
      turn_id = turn->turn_id;  // the turn's own end answers "cancelled" and removes the entry
      return;
    }
    // Moving the entry out keeps its abort call and sink alive after the erase, and a second
    // cancel for the same id finds nothing.
    taken = std::move(it->second);
    map.erase(it);
  });
  if (turn_id) {
    cancel_pending(*session.engine, *turn_id);
    return;
  }
  if (!taken) return;
  auto& task = std::get<PendingTask>(*taken);
  if (task.abort) task.abort();
  if (task.sink) finish_request(*task.sink, answer_error(kCancelledCode, kCancelledMessage));
}

// Both ends are inclusive: with a content limit of 2,097,152, two messages of 1,048,576 bytes pass
// and one byte more fails. Only message content counts towards the total, and an output limit of 0
// is refused.
bool within_limits(const TurnRequest& turn, const TurnRequestLimits& limits) {
  if (turn.messages.empty() || turn.messages.size() > limits.max_messages) return false;
  std::size_t total = 0;
  for (const auto& message : turn.messages) {
    total += message.content.size();
    if (total > limits.max_content_bytes) return false;
  }
  return turn.max_output_bytes >= 1 && turn.max_output_bytes <= limits.max_output_bytes;
}

// The task is already spawned when its abort call arrives here, so it may have finished; recording
// it then would leave an entry for a request that is over.
void record_task(const RelaySession& session, const std::shared_ptr<AnswerSink>& sink, AbortCall abort) {
  session.pending->with_lock([&](PendingRequests::Map& map) {
    if (answer_finished(*sink)) return;  // the task has already sent its final answer
    map.insert_or_assign(sink->id(), PendingTask{std::move(abort), sink});
  });
}

void dispatch_turn(const RelaySession& session, const std::shared_ptr<AnswerSink>& sink, TurnRequest turn) {
  if (!within_limits(turn, session.turn_limits)) {
    finish_request(*sink, answer_error(kind_wire_name(EngineErrorKind::InvalidRequest), kMalformedRequestMessage));
    return;
  }
  auto turn_sink = RelayTurnSink::make(sink, session.engine, turn.max_output_bytes);
  auto admitted = session.engine->admit_turn(turn.provider, turn.model, std::move(turn.messages), std::move(turn_sink));
  // A refused turn has no entry in the map yet, so answering is all that is left to do.
  if (!admitted) {
    finish_request(*sink, engine_error_to_answer(admitted.error()));
    return;
  }
  bool ended = false;
  session.pending->with_lock([&](PendingRequests::Map& map) {
    if (answer_finished(*sink)) {
      ended = true;  // the turn ended before it could be recorded
      return;
    }
    map.insert_or_assign(sink->id(), PendingTurn{*admitted});
  });
  // No entry was made, so a later cancel frame could not reach this turn; it is cancelled here by
  // the id the engine returned.
  if (ended) cancel_pending(*session.engine, *admitted);
}

// The last branch assumes an AgentCall: a new Plaintext alternative needs its own branch, or
// std::get throws.
void dispatch(const RelaySession& session, const std::shared_ptr<AnswerSink>& sink, Plaintext plaintext) {
  if (auto* turn = std::get_if<TurnRequest>(&plaintext)) {
    dispatch_turn(session, sink, std::move(*turn));
  } else if (auto* browser = std::get_if<BrowserCall>(&plaintext)) {
    if (!session.local_browser) {
      finish_request(*sink, answer_error(kind_wire_name(EngineErrorKind::ToolDenied), kNoBrowserMessage));
      return;
    }
    record_task(session, sink, session.local_browser->spawn_browser_call(std::move(*browser), sink));
  } else {
    auto& call = std::get<AgentCall>(plaintext);
    if (!session.workspaces) {
      finish_request(*sink, answer_error(kind_wire_name(EngineErrorKind::ToolDenied), kNoWorkspaceMessage));
      return;
    }
    record_task(session, sink, session.workspaces->spawn_agent_call(std::move(call), sink));
  }
}

}  // namespace

Opening open_relay_request(const RelaySession& session, std::string_view text) {
  auto frame = read_server_frame(text);
  if (!frame) return Opening::NotAFrame;
  if (const auto* cancel = frame->cancel()) {
    cancel_request(session, cancel->id);
    return Opening::Cancelled;
  }
  const auto& request = *frame->request();
  auto opened = open_request(*session.keys, request);
  if (!opened) return Opening::NotOpened;  // a protocol error nobody hears of
  const std::uint64_t now = session.clock ? session.clock() : static_cast<std::uint64_t>(current_filetime());
  // The id is checked only after the request has opened, so one that fails to open never reaches
  // the seen ids. A refusal here is silent because no sink exists yet.
  if (check_request_id(*session.seen, request.id, now) != IdCheck::Accepted) return Opening::IdRefused;

  auto sink = std::make_shared<AnswerSink>(request.id, session.outgoing, session.pending, std::move(opened->sealer));
  auto plaintext = read_plaintext(opened->body.span());
  // The parsed plaintext is used after this reset, so it must own its data and not point into the
  // body.
  opened->body.reset();  // the opened bytes are wiped before anything else runs
  if (!plaintext) {
    finish_request(*sink, answer_error(kind_wire_name(EngineErrorKind::InvalidRequest), kMalformedRequestMessage));
    return Opening::Answered;
  }
  dispatch(session, sink, std::move(*plaintext));
  return Opening::Dispatched;
}

// Entries are taken out of the shared map first, so the aborts and cancels work on a local copy.
void stop_pending_requests(PendingRequests& pending, TurnCanceller& engine) {
  auto taken = pending.take_all();
  for (auto& [id, entry] : taken) {
    if (auto* task = std::get_if<PendingTask>(&entry)) {
      if (task->abort) task->abort();
    } else {
      cancel_pending(engine, std::get<PendingTurn>(entry).turn_id);
    }
  }
}

}  // namespace orv::relay
