/*
 * Carries JSON commands to Chrome over two descriptors and gives each caller the answer that bears
 * its command's id. A call takes a fresh id, stores a one-shot sender under it in the shared
 * table, queues the text and waits with a time bound. The wire task writes the queued texts, cuts
 * what it reads at NUL bytes and passes each answer to the sender stored under its id. The table's
 * mutex guards that meeting point, and an entry must be stored before its text is queued. When the
 * task ends, it marks the table closed and drops the senders.
 */
#include "local-providers/cdp/wire/cdp_wire.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "local-providers/core/json.hpp"
#include "local-providers/runtime/race.hpp"

namespace orv::cdp {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxErrorText = 200;
constexpr std::string_view kUnknownError = "an unknown error";

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at text[i] (the backslash), or -1.
int escape_unit(std::string_view text, std::size_t i) noexcept {
  // The bound is tested first, so any i may be passed: replace_lone_surrogate_escapes asks for i +
  // 6 without knowing whether six more bytes exist.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int d = hex_digit(text[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// Both tests are false for -1, so the result of escape_unit can go straight in.
bool is_high(int unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(int unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Writes all of `data`; false when the peer is gone. A socket is written with
// MSG_NOSIGNAL, so a closed peer is an error and never SIGPIPE.
asio::awaitable<bool> write_all(asio::posix::stream_descriptor& out, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(out.native_handle(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A plain pipe is no socket, so the same bytes go through write. MSG_DONTWAIT has no part in
    // that call; it is the non-blocking mode set in run_cdp_pipe that keeps it from stalling the
    // thread.
    if (n < 0 && errno == ENOTSOCK) n = ::write(out.native_handle(), data.data(), data.size());
    if (n > 0) {
      // A short write is normal: if 4 of 10 bytes were taken, the next pass offers the other 6.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waiting here suspends only this coroutine, so read_loop can go on draining Chrome's output
      // while the outgoing side is full.
      auto [ec] = co_await out.async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      continue;
    }
    co_return false;
  }
  co_return true;
}

// One text is written to its last byte before the next is taken, so the messages of concurrent
// commands cannot mix in the pipe.
asio::awaitable<void> write_loop(asio::posix::stream_descriptor& out, rt::MpscReceiver<std::string>& commands) {
  for (;;) {
    auto text = co_await commands.recv();
    if (!text) co_return;  // every sender gone: the session was dropped
    text->push_back('\0');
    auto writing = write_all(out, *text);
    if (!co_await std::move(writing)) co_return;
  }
}

void deliver(PendingCommands& pending, IncomingAnswer incoming) {
  std::optional<rt::OneshotSender<CdpAnswer>> waiter;
  {
    std::lock_guard lock(pending.mutex);
    auto it = pending.waiting.find(incoming.id);
    // The command timed out or was cancelled, or the id was not one of ours; the late answer is
    // dropped.
    if (it == pending.waiting.end()) return;
    // The sender is moved out and its entry erased under the lock, but used after it, so nothing
    // the send sets off meets a held mutex.
    waiter.emplace(std::move(it->second));
    pending.waiting.erase(it);
  }
  waiter->send(std::move(incoming.answer));  // a waiter that is gone is ignored
}

asio::awaitable<void> read_loop(asio::posix::stream_descriptor& in, PendingCommands& pending,
                                const WireLimits& limits) {
  // A zero size would make every read return 0 bytes, which the loop below takes for the end of
  // the pipe.
  std::vector<char> chunk(limits.read_buffer == 0 ? 4096 : limits.read_buffer);
  std::string message;
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return;  // the end of the pipe, or a read error
    std::string_view got(chunk.data(), n);
    while (!got.empty()) {
      const std::size_t nul = got.find('\0');
      const std::size_t take = nul == std::string_view::npos ? got.size() : nul;
      // Checked before the append, so the buffer cannot outgrow the limit: with a limit of 10 and
      // 8 bytes held, 3 more give 11 and end the wire.
      if (message.size() + take > limits.max_message) co_return;  // over the limit: Chrome broke the protocol
      message.append(got.substr(0, take));
      // No NUL yet: the part stays in `message` and the next read continues it. One read may also
      // hold several messages, which the inner loop takes in turn.
      if (nul == std::string_view::npos) break;
      got.remove_prefix(nul + 1);
      if (auto incoming = read_incoming(message)) deliver(pending, std::move(*incoming));
      message.clear();
    }
  }
}

void close_pending(PendingCommands& pending) {
  std::unordered_map<std::uint64_t, rt::OneshotSender<CdpAnswer>> dropped;
  {
    std::lock_guard lock(pending.mutex);
    // The flag and the swap share one lock, so a command is either in the swapped table and fails
    // with it, or sees `closed` and adds no entry.
    pending.closed = true;
    dropped.swap(pending.waiting);
  }
  // Dropping the senders fails each waiting command at once.
}

// Removes a command's entry when its wait ends in any way (an answer already
// removed it; a time-out or a cancelled wait leaves it behind otherwise).
class PendingEntry {
 public:
  PendingEntry(std::shared_ptr<PendingCommands> pending, std::uint64_t id) : pending_(std::move(pending)), id_(id) {}
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;
  ~PendingEntry() {
    // Declared before the lock and so destroyed after it: the sender's destructor runs with the
    // mutex free.
    std::optional<rt::OneshotSender<CdpAnswer>> dropped;
    std::lock_guard lock(pending_->mutex);
    auto it = pending_->waiting.find(id_);
    if (it == pending_->waiting.end()) return;
    dropped.emplace(std::move(it->second));
    pending_->waiting.erase(it);
  }

 private:
  std::shared_ptr<PendingCommands> pending_;
  std::uint64_t id_;
};

}  // namespace

std::string replace_lone_surrogate_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const int unit = escape_unit(text, i);
    if (unit < 0 || (!is_high(unit) && !is_low(unit))) {
      // Any other escape: copied whole, so "\\" never starts a false one.
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    // Only a high half directly followed by a low one is a pair. Of two high halves and a low one,
    // the first is replaced and the other two are kept.
    if (is_high(unit) && is_low(escape_unit(text, i + 6))) {
      out.append(text.substr(i, 12));
      i += 12;
      continue;
    }
    out.append("\\uFFFD");
    i += 6;
  }
  return out;
}

std::optional<IncomingAnswer> read_incoming(std::string_view text) {
  const std::string cleaned = replace_lone_surrogate_escapes(text);
  json::ReadOptions options;
  options.max_depth = 1000;  // page values and DOM trees may nest deeply
  auto tree = json::parse_strict(cleaned, options);
  if (!tree) return std::nullopt;
  const json::Object* members = tree->as_object();
  if (members == nullptr) return std::nullopt;
  const json::Value* id = nullptr;
  const json::Value* error = nullptr;
  const json::Value* result = nullptr;
  // The members are walked by hand to notice a second "id"; of a repeated "error" or "result", the
  // last one counts.
  for (const json::Member& m : *members) {
    if (m.key == "id") {
      if (id != nullptr) return std::nullopt;  // two ids: whose answer is it?
      id = &m.value;
    } else if (m.key == "error") {
      error = &m.value;
    } else if (m.key == "result") {
      result = &m.value;
    }
  }
  if (id == nullptr) return std::nullopt;  // an event
  auto number = json::read_unsigned(*id, UINT64_MAX);
  if (!number) return std::nullopt;  // -1, 1.5, 1.0, "1" ...
  IncomingAnswer incoming;
  incoming.id = *number;
  // An "error" member decides even beside a "result", and even when its value is null or not an
  // object.
  if (error != nullptr) {
    std::string message(kUnknownError);
    if (const json::Object* fields = error->as_object()) {
      for (const json::Member& m : *fields) {
        if (m.key == "message") {
          const std::string* s = m.value.as_string();
          message = s != nullptr ? *s : std::string(kUnknownError);
        }
      }
    }
    // Bounded before it enters the table, so send_cdp_command can quote the text as it stands.
    truncate_at_char_boundary(message, kMaxErrorText);
    incoming.answer = std::move(message);
  } else {
    incoming.answer = result != nullptr ? json::to_boost(*result) : boost::json::value(nullptr);
  }
  return incoming;
}

asio::awaitable<void> run_cdp_pipe(DevToolsPipe pipe, rt::MpscReceiver<std::string> commands,
                                   std::shared_ptr<PendingCommands> pending, WireLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  // A destructor does this so that the waiting commands also fail when this coroutine is cancelled
  // or left by an exception.
  struct ClosePending {
    PendingCommands& pending;
    ~ClosePending() { close_pending(pending); }
  } at_end{*pending};
  asio::posix::stream_descriptor out(executor, pipe.to_chrome.release());
  asio::posix::stream_descriptor in(executor, pipe.from_chrome.release());
  boost::system::error_code ignored;
  out.non_blocking(true, ignored);
  // Whichever side ends first ends the wire; the other is cancelled.
  auto writing = write_loop(out, commands);
  auto reading = read_loop(in, *pending, limits);
  co_await rt::race(std::move(writing), std::move(reading));
  commands.close();
}

std::unique_ptr<CdpWire> open_cdp_wire(rt::Runtime& runtime, DevToolsPipe pipe, WireLimits limits) {
  auto wire = std::make_unique<CdpWire>();
  auto [tx, rx] = rt::mpsc<std::string>();
  wire->commands = std::move(tx);
  wire->limits = limits;
  // The task gets its own share of the table, so its cleanup does not depend on the wire object
  // still being there.
  auto task = runtime.spawn(run_cdp_pipe(std::move(pipe), std::move(rx), wire->pending, limits));
  wire->task = rt::ScopedTask(task);
  return wire;
}

asio::awaitable<Result<boost::json::value>> send_cdp_command(CdpWire& wire, std::string method,
                                                             boost::json::value params,
                                                             std::optional<std::string> page_session) {
  // Relaxed order is enough: the counter only has to give distinct ids, and the mutex orders
  // access to the table.
  const std::uint64_t id = wire.next_id.fetch_add(1, std::memory_order_relaxed);
  json::Writer w;
  w.begin_object().key("id").value(id).key("method").value(method).key("params").value(params);
  if (page_session) w.key("sessionId").value(*page_session);
  w.end_object();

  auto [tx, rx] = rt::oneshot<CdpAnswer>();
  {
    std::lock_guard lock(wire.pending->mutex);
    if (wire.pending->closed) co_return std::unexpected(new_engine_error(EngineErrorKind::Unavailable, kBrowserClosed));
    // The entry exists before the text is queued: no answer can come first.
    wire.pending->waiting.insert_or_assign(id, std::move(tx));
  }
  // From here every way out, including a failed send, takes the entry back out of the table.
  PendingEntry entry(wire.pending, id);
  if (!wire.commands.send(w.take())) {
    co_return std::unexpected(new_engine_error(EngineErrorKind::Unavailable, kBrowserClosed));
  }
  rt::Clock& clock = wire.limits.clock != nullptr ? *wire.limits.clock : rt::real_clock();
  auto waiting = rt::with_timeout(rx.recv(), wire.limits.answer_bound, clock);
  rt::Waited<CdpAnswer> answer = co_await std::move(waiting);
  // A time-out tells only that no answer came; Chrome may still have run the command. Any other
  // failed wait is reported as a closed browser.
  if (!answer) {
    if (answer.error() == rt::WaitError::TimedOut) {
      co_return std::unexpected(new_engine_error(EngineErrorKind::Unavailable, kBrowserNoAnswer));
    }
    co_return std::unexpected(new_engine_error(EngineErrorKind::Unavailable, kBrowserClosed));
  }
  if (auto* refused = std::get_if<std::string>(&*answer)) {
    co_return std::unexpected(
        new_engine_error(EngineErrorKind::Unavailable, "the browser refused " + method + ": " + *refused));
  }
  co_return std::move(std::get<boost::json::value>(*answer));
}

}  // namespace orv::cdp
