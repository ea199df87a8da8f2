// The result of every wait in the runtime: a value, or why the wait ended
// without one.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace orv::rt {

// Why a wait ended without its value.
enum class WaitError : std::uint8_t {
  // The awaiting task was cancelled (its TaskHandle aborted, it lost a race,
  // or its time limit ran out and took it down). Terminal: the task should
  // return; a further co_await in a cancelled task throws operation_aborted,
  // which unwinds it (RAII guards run) and marks the task aborted.
  Cancelled = 0,
  // The other side is gone: the sender was dropped or the channel closed, the
  // primitive was destroyed, or the runtime is shutting down.
  Closed = 1,
  // A time limit passed first (with_timeout, AsyncMutex::lock_for).
  TimedOut = 2,
  // The awaited task or blocking job ended with an exception.
  Failed = 3,
};

// "cancelled", "closed", "timed out", "failed".
constexpr std::string_view wait_error_name(WaitError e) noexcept {
  switch (e) {
    case WaitError::Cancelled: return "cancelled";
    case WaitError::Closed: return "closed";
    case WaitError::TimedOut: return "timed out";
    case WaitError::Failed: return "failed";
  }
  return "unknown";
}

template <class T>
using Waited = std::expected<T, WaitError>;

// Shorthand: `co_return rt::waited_error(WaitError::Closed);`
constexpr std::unexpected<WaitError> waited_error(WaitError e) noexcept { return std::unexpected(e); }

}  // namespace orv::rt
