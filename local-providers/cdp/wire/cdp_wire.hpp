// The DevTools wire to the local Chrome: Chrome's --remote-debugging-pipe
// (we write on the descriptor Chrome reads as 3 and read the one it writes as
// 4; every message is one JSON text ended by a NUL byte). No port is opened,
// so no other local process or user can drive the browser.
//
// One task (run_cdp_pipe) owns both pipe ends. Callers meet it only through
// an unbounded queue of outgoing texts and a table of commands waiting for
// their answers, so any number of commands may run at once on one wire and
// answers may come back in any order.
//
//   auto wire = cdp::open_cdp_wire(runtime, std::move(pipe));
//   auto r = co_await cdp::send_cdp_command(wire, "Target.getTargets", boost::json::object{});
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "local-providers/core/error.hpp"
#include "local-providers/process/fd.hpp"
#include "local-providers/runtime/clock.hpp"
#include "local-providers/runtime/mpsc.hpp"
#include "local-providers/runtime/oneshot.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv::cdp {

inline constexpr std::size_t kMaxCdpMessage = 32u * 1024u * 1024u;
inline constexpr std::string_view kBrowserClosed = "the local browser has closed";
inline constexpr std::string_view kBrowserNoAnswer = "the local browser did not answer in time";

struct WireLimits {
  // The longest incoming message, its NUL not counted; a longer one ends the
  // wire (as Chrome would have broken the protocol).
  std::size_t max_message = kMaxCdpMessage;
  // How long one command waits for its answer.
  rt::Duration answer_bound = std::chrono::seconds(10);
  std::size_t read_buffer = 64 * 1024;
  // The clock of answer_bound; none: the real clock.
  rt::Clock* clock = nullptr;
};

// The two ends of the pipe pair: `to_chrome` is written (Chrome's fd 3),
// `from_chrome` is read (Chrome's fd 4).
struct DevToolsPipe {
  process::UniqueFd to_chrome;
  process::UniqueFd from_chrome;
};

// An answer as the wire task hands it over: the "result" value (null when the
// answer had none), or the error text Chrome gave (at most 200 bytes).
using CdpAnswer = std::variant<boost::json::value, std::string>;

// The commands that wait for an answer, by id.
struct PendingCommands {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, rt::OneshotSender<CdpAnswer>> waiting;  // guarded by mutex
  // Set by the wire task at its end (guarded by mutex): later commands fail
  // at once instead of waiting out their bound.
  bool closed = false;
};

// One running wire: what a session of the local browser holds. Dropping it
// closes the queue, which ends the task and closes both pipe ends.
struct CdpWire {
  rt::MpscSender<std::string> commands;  // outgoing texts, one message each
  std::shared_ptr<PendingCommands> pending = std::make_shared<PendingCommands>();
  rt::ScopedTask task;                   // run_cdp_pipe
  std::atomic<std::uint64_t> next_id{1};
  WireLimits limits;

  CdpWire() = default;
  CdpWire(const CdpWire&) = delete;
  CdpWire& operator=(const CdpWire&) = delete;
};

// Spawns run_cdp_pipe over `pipe` and gives the wire.
std::unique_ptr<CdpWire> open_cdp_wire(rt::Runtime& runtime, DevToolsPipe pipe, WireLimits limits = {});

// The wire task: sends queued texts (NUL added), reads NUL-ended messages and
// hands each answer to its waiting command; events, unmatched answers and
// text that is not JSON are dropped. Ends when the queue closes, on the
// pipe's end, a read or write error, or a message over the limit; then every
// waiting command fails with "the local browser has closed".
boost::asio::awaitable<void> run_cdp_pipe(DevToolsPipe pipe, rt::MpscReceiver<std::string> commands,
                                          std::shared_ptr<PendingCommands> pending, WireLimits limits);

// Sends one command ({"id","method","params"[,"sessionId"]}) and waits for its
// answer: the "result" value (null when the answer has none), or unavailable
// with "the local browser has closed", "the local browser did not answer in
// time" or "the browser refused <method>: <Chrome's message>" (at most 400
// bytes). `page_session` addresses an attached page (flat session mode).
// Cancelling the wait removes the command from the table.
boost::asio::awaitable<Result<boost::json::value>> send_cdp_command(CdpWire& wire, std::string method,
                                                                    boost::json::value params,
                                                                    std::optional<std::string> page_session = {});

// What the wire reads before the strict JSON reader: every \uD800-\uDFFF
// escape that is not one half of a proper pair becomes \uFFFD (page scripts
// can cut a text inside a surrogate pair, and Chrome then writes the lone
// half). Anything else is left as it is.
std::string replace_lone_surrogate_escapes(std::string_view text);

// How an incoming message reads: an answer to the command `id`, or nothing
// (an event, an id that is not a non-negative integer that fits 64 bits, text
// that is not a JSON object).
struct IncomingAnswer {
  std::uint64_t id = 0;
  CdpAnswer answer;
};
std::optional<IncomingAnswer> read_incoming(std::string_view text);

}  // namespace orv::cdp
