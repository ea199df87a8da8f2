// What a chat turn hands to whoever asked for it: zero or more `Delta` events
// with answer text, then exactly one final event (`Done`, `Failed` or
// `Cancelled`).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "local-providers/core/error.hpp"

namespace orv {

struct TurnDelta {
  std::string text;  // a piece of answer text, valid UTF-8
  friend bool operator==(const TurnDelta&, const TurnDelta&) = default;
};

struct TurnDone {
  std::string stop_reason;  // e.g. "end_turn"
  friend bool operator==(const TurnDone&, const TurnDone&) = default;
};

struct TurnFailed {
  EngineError error;
  friend bool operator==(const TurnFailed&, const TurnFailed&) = default;
};

struct TurnCancelled {
  friend bool operator==(const TurnCancelled&, const TurnCancelled&) = default;
};

// The alternatives are in the order Delta, Done, Failed, Cancelled.
struct TurnEvent {
  using Delta = TurnDelta;
  using Done = TurnDone;
  using Failed = TurnFailed;
  using Cancelled = TurnCancelled;

  std::variant<Delta, Done, Failed, Cancelled> data;

  static TurnEvent delta(std::string text) { return {Delta{std::move(text)}}; }
  static TurnEvent done(std::string stop_reason) { return {Done{std::move(stop_reason)}}; }
  static TurnEvent failed(EngineError error) { return {Failed{std::move(error)}}; }
  static TurnEvent cancelled() { return {Cancelled{}}; }

  bool is_final() const noexcept { return !std::holds_alternative<Delta>(data); }
  const Delta* as_delta() const noexcept { return std::get_if<Delta>(&data); }
  const Done* as_done() const noexcept { return std::get_if<Done>(&data); }
  const Failed* as_failed() const noexcept { return std::get_if<Failed>(&data); }
  bool is_cancelled() const noexcept { return std::holds_alternative<Cancelled>(data); }

  friend bool operator==(const TurnEvent&, const TurnEvent&) = default;
};

// The shared, thread-safe callable that takes a turn's events. Copies share
// one callable; the callable is released when the last copy goes. The engine
// calls it from the turn's own task only, one event at a time and in order,
// and drops its share right after the final event. A sink handed to an
// admission that fails is released without ever being called.
class TurnEventSink {
 public:
  using Function = std::function<void(TurnEvent)>;

  TurnEventSink() = default;
  explicit TurnEventSink(Function fn) : fn_(std::make_shared<const Function>(std::move(fn))) {}

  void operator()(TurnEvent event) const {
    if (fn_ && *fn_) (*fn_)(std::move(event));
  }
  explicit operator bool() const noexcept { return fn_ && *fn_; }
  // Number of holders of this sink's callable (0 for an empty sink).
  long use_count() const noexcept { return fn_.use_count(); }

 private:
  std::shared_ptr<const Function> fn_;
};

}  // namespace orv
