// The relay loop's inner parts, shared by the sources that build its plain
// and its TLS connections.
#pragma once

#include "local-providers/relay/session/relay_loop.hpp"
// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete when it inlines their class-specific allocation; the pair
// is Asio's own and matches (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "local-providers/relay/crypto/device_keys.hpp"
#include "local-providers/relay/session/tls.hpp"
#include "local-providers/url/url.hpp"

namespace orv::relay {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace loop_detail {


// Errors come back as values instead of exceptions. This also matters under the || operator, which
// counts an exception as a failure and goes on waiting for the other side.
inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// RFC 3986 unreserved characters stay; every other byte is percent-encoded.
inline std::string query_value(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Unsigned, so that bytes from 0x80 up index the digit table correctly: 0xE9 gives 14 and 9
    // and is written as %E9, where a negative char would give a negative index.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Returns the text unchanged when `from` does not occur, so relay_socket_url can chain two calls
// of which one has nothing to do.
inline std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Where one attempt connects.
struct Target {
  bool tls = false;
  std::string connect_host;  // for the resolver (IPv6 without brackets)
  std::string port;
  std::string host_header;   // host[:port] as the URL serialises it
  std::string request_target;
  std::string peer_name;     // what the certificate must name
  bool ip_literal = false;
};

// Splits the socket address into the parts that the resolver, the TLS check and the upgrade
// request each need. Another scheme, credentials or an empty host is an error, which attempt
// treats as a failed try.
inline Result<Target> relay_target(std::string_view socket_url) {
  auto parsed = url::parse(socket_url);
  if (!parsed) return fail(EngineErrorKind::InvalidRequest, "the relay address is not valid");
  const auto scheme = parsed->scheme();
  if ((scheme != "ws" && scheme != "wss") || parsed->has_credentials() || parsed->hostname().empty()) {
    return fail(EngineErrorKind::InvalidRequest, "the relay address is not valid");
  }
  Target t;
  t.tls = scheme == "wss";
  t.ip_literal = parsed->host_kind() == url::HostKind::Ipv4 || parsed->host_kind() == url::HostKind::Ipv6;
  if (auto v6 = parsed->ipv6()) {
    t.connect_host = url::serialize_ipv6(*v6);
  } else {
    t.connect_host = std::string(parsed->hostname());
  }
  t.peer_name = t.connect_host;
  // The fallback applies only when the parser yields no port: 443 for wss, 80 for ws.
  t.port = std::to_string(parsed->port_or_default().value_or(t.tls ? 443 : 80));
  t.host_header = parsed->host();
  t.request_target = parsed->pathname() + parsed->search();
  return t;
}

// A header value that can go on the wire as it is.
inline bool valid_header_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// Waits on a timer that practically cannot expire, so it ends by cancellation. It lets a watcher
// with nothing left to watch stay in a || group without winning it.
inline net::awaitable<void> never() {
  net::steady_timer timer(co_await net::this_coro::executor, net::steady_timer::time_point::max());
  co_await timer.async_wait(use_tuple);
}

inline bool cancelled(const net::cancellation_state& state) { return state.cancelled() != net::cancellation_type::none; }

// What run acts on: Update and Unpaired lead to waiting for a signal, Refused to handle_refusal,
// and Failed and Ended to a back-off, which Ended may skip once.
enum class Outcome : std::uint8_t { Update, Unpaired, Refused, Failed, Ended };

struct AttemptResult {
  // Failed is the default, so an early return from attempt leads to a back-off rather than an
  // immediate retry.
  Outcome outcome = Outcome::Failed;
  bool close_4403 = false;
  std::string device_id;
  std::uint64_t paired_at = 0;
};

enum class Connect : std::uint8_t { Open, TimedOut, Upgrade426, Refused403, Failed };

// `over` has meaning only when `connected` is Open; for the other values attempt builds its own
// result.
struct ConnectionEnd {
  Connect connected = Connect::Failed;
  int status = 0;  // the upgrade's HTTP status, 0 for none
  AttemptResult over;
};

class Loop {
 public:
  // The initialisers read the members core_ and options_, not the parameters, which are already
  // moved from. This works because members are initialised in declaration order, so core_ and
  // options_ must stay declared before the receivers and delay_.
  Loop(RelayCore core, RelayOptions options, std::shared_ptr<net::ssl::context> tls)
      : core_(std::move(core)), options_(std::move(options)), tls_(std::move(tls)),
        wake_rx_(core_.relay_wake->subscribe()), update_rx_(core_.relay_update_required->required.subscribe()),
        delay_(options_.timings.first_back_off) {}

  net::awaitable<void> run();

 private:
  void emit(RelayEvent event) const {
    if (options_.observer) options_.observer(event);
  }
  std::int64_t wall_now() const { return options_.wall_clock ? options_.wall_clock() : current_filetime(); }

  net::awaitable<bool> back_off();
  net::awaitable<AttemptResult> attempt();
  net::awaitable<bool> handle_refusal(const AttemptResult& refused);

  template <class Socket>
  net::awaitable<Connect> connect(Socket& ws, const Target& target, const std::string& proof, int& status);
  template <class Socket>
  net::awaitable<AttemptResult> run_connection(Socket& ws, DeviceRecord record);
  // One connection over plain TCP or over TLS, each in a source file of its own.
  net::awaitable<ConnectionEnd> connect_and_run_ws(const Target& target, const std::string& proof, DeviceRecord record);
  net::awaitable<ConnectionEnd> connect_and_run_wss(const Target& target, const std::string& proof, DeviceRecord record);

  RelayCore core_;
  RelayOptions options_;
  std::shared_ptr<net::ssl::context> tls_;
  rt::WatchReceiver<std::uint64_t> wake_rx_;
  rt::WatchReceiver<bool> update_rx_;
  RelayDuration delay_;
  // True while the reconnect that follows a first 4403 close is under way; run uses it to allow
  // only one such retry in a row.
  bool fast_retry_ = false;
};

// Races the connection steps against one timer that covers them all. Both lambdas capture this
// frame by reference, which holds because the || operator cancels the loser and waits for it to
// finish before the frame goes on.
template <class Socket>
net::awaitable<Connect> Loop::connect(Socket& ws, const Target& target, const std::string& proof, int& status) {
  auto executor = co_await net::this_coro::executor;
  tcp::resolver resolver(executor);
  bool timed_out = false;

  auto steps = [&]() -> net::awaitable<Connect> {
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(target.connect_host, target.port, use_tuple);
    if (resolve_error) co_return Connect::Failed;
    auto& lowest = beast::get_lowest_layer(ws);
    auto [connect_error, endpoint] = co_await lowest.async_connect(endpoints, use_tuple);
    (void)endpoint;
    if (connect_error) co_return Connect::Failed;
    // Answers go out as many small frames, one per delta: Nagle's algorithm
    // would hold each behind the service's delayed acknowledgement.
    beast::error_code no_delay_error;
    // A failure here costs only latency, so the error is not looked at and the connection goes on.
    lowest.socket().set_option(tcp::no_delay(true), no_delay_error);
    // Compiled only for the TLS stream; a plain socket has no TLS layer to shake hands with. The
    // peer name must be set before the handshake, since that is when the certificate is checked.
    if constexpr (!std::is_same_v<Socket, websocket::stream<beast::tcp_stream>>) {
      if (!set_tls_peer_name(ws.next_layer().native_handle(), target.peer_name, target.ip_literal)) {
        co_return Connect::Failed;
      }
      auto [tls_error] = co_await ws.next_layer().async_handshake(net::ssl::stream_base::client, use_tuple);
      if (tls_error) co_return Connect::Failed;
    }
    // Beast calls this while it builds the upgrade request inside async_handshake, so the option
    // has to be set before that call.
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
      request.set("DPoP", proof);
      if (core_.user_agent && valid_header_value(*core_.user_agent)) {
        request.set(http::field::user_agent, *core_.user_agent);
      } else {
        // An absent or unsendable user agent means that no such header goes out.
        request.erase(http::field::user_agent);
      }
    }));
    websocket::response_type response;
    auto [upgrade_error] = co_await ws.async_handshake(response, target.host_header, target.request_target, use_tuple);
    if (upgrade_error) {
      status = static_cast<int>(response.result_int());
      // These two statuses are kept apart because they change what the loop does next: 426 parks
      // it and 403 questions the pairing. Other failures just lead to a back-off.
      if (status == 426) co_return Connect::Upgrade426;
      if (status == 403) co_return Connect::Refused403;
      co_return Connect::Failed;
    }
    status = static_cast<int>(response.result_int());
    co_return Connect::Open;
  };
  auto limit = [&]() -> net::awaitable<Connect> {
    net::steady_timer timer(executor, options_.timings.connect_limit);
    auto [error] = co_await timer.async_wait(use_tuple);
    if (error) co_return Connect::Failed;  // the steps ended first
    timed_out = true;
    // Cancelling the resolver and closing the socket between them stop whichever step is running,
    // as its pending operation then ends with an error.
    resolver.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    co_return Connect::TimedOut;
  };
  auto first = co_await (steps() || limit());
  const Connect result = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
  // The flag overrides the winner's result: once the timer has fired the socket is closed, so even
  // steps that finished at that moment have no usable connection.
  if (timed_out) co_return Connect::TimedOut;
  co_return result;
}

// Serves one open connection with six activities that run side by side until the first of them
// finishes. They share the local flags, the queue and the socket by reference. Whatever ended the
// connection, the pending requests are then stopped and the state goes to Offline before the
// result is returned.
template <class Socket>
net::awaitable<AttemptResult> Loop::run_connection(Socket& ws, DeviceRecord record) {
  auto executor = co_await net::this_coro::executor;
  // Copied because the record's keys are moved into the session below while the id is still needed
  // at the end.
  const std::string device_id = record.device_id;
  {
    // Remembers that the service accepted this device, so handle_refusal takes a later 403 for the
    // same id as final whatever the pairing's age. The mutex guards the value because it lives in
    // the shared core, outside the strand.
    std::lock_guard lock(core_.confirmed_device_id->mutex);
    core_.confirmed_device_id->id = device_id;
  }
  set_device_state(core_, DeviceStateCode::Connected, device_id);
  emit({RelayEvent::Kind::Connected});

  auto queue = make_outgoing_queue();
  OutgoingSender outgoing = std::move(queue.first);
  // Despite the name, these are the frames going out: this is the receiving end of the queue that
  // `outgoing` fills, and pump_out writes what it yields.
  OutgoingReceiver incoming_frames = std::move(queue.second);
  auto pending = std::make_shared<PendingRequests>();
  RelaySession session{
      .keys = std::make_shared<const DeviceKeys>(std::move(record.keys)),
      .engine = core_.engine,
      .outgoing = outgoing,
      .pending = pending,
      .seen = core_.seen_request_ids,
      .local_browser = core_.local_browser,
      .workspaces = core_.workspace_grants,
      .turn_limits = options_.turn_limits,
      .clock = options_.wall_clock ? std::function<std::uint64_t()>([clock = options_.wall_clock] {
        const std::int64_t now = clock();
        // A negative count would turn into a huge unsigned one, -1 into the largest 64-bit value,
        // so it becomes 0.
        return now < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(now);
      })
                                   : std::function<std::uint64_t()>(),
  };

  ws.read_message_max(options_.max_message_bytes);
  // Each message goes out as one WebSocket frame instead of being split at the buffer size.
  ws.auto_fragment(false);
  // Beast accepts no write buffer under 8 bytes, so an option of 4, for example, is raised to 8.
  ws.write_buffer_bytes(std::max<std::size_t>(options_.read_buffer_bytes, 8));
  // Turns off the TCP stream's own timeout; from here the idle activity decides when a silent
  // connection ends.
  beast::get_lowest_layer(ws).expires_never();

  auto last_incoming = std::chrono::steady_clock::now();
  // Control frames such as pings count as signs of life too, so a connection with no requests
  // stays open while the service pings it.
  ws.control_callback([&](websocket::frame_type, beast::string_view) { last_incoming = std::chrono::steady_clock::now(); });

  bool over = false;
  bool close_4403 = false;
  bool for_update = false;
  // Can be called repeatedly; `over` makes the later calls do nothing. Closing the socket ends a
  // waiting read or write with an error, and closing the queue releases a waiting recv.
  auto end_connection = [&] {
    if (over) return;
    over = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    incoming_frames.close();
  };
  // Ends the connection on each way out of an activity, exceptions and cancellation included. The
  // stored function is a copy, but it refers to the same `over` flag.
  struct EndGuard {
    std::function<void()> end;
    ~EndGuard() { end(); }
  };

  auto pump_in = [&]() -> net::awaitable<int> {
    EndGuard guard{end_connection};
    beast::flat_buffer buffer(options_.max_message_bytes);
    for (;;) {
      auto [error, size] = co_await ws.async_read(buffer, use_tuple);
      (void)size;
      if (error) {
        // A close code exists only when a close frame came; a broken connection leaves close_4403
        // false.
        if (error == websocket::error::closed) close_4403 = ws.reason().code == 4403;
        co_return 0;
      }
      last_incoming = std::chrono::steady_clock::now();
      if (!ws.got_text()) co_return 0;  // a binary message ends the connection
      const auto data = buffer.cdata();
      // The view points into the buffer, so the bytes are consumed only after this call has
      // returned.
      open_relay_request(session, std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(buffer.size());
    }
  };
  auto pump_out = [&]() -> net::awaitable<int> {
    EndGuard guard{end_connection};
    for (;;) {
      auto frame = co_await incoming_frames.recv();
      if (!frame || over) co_return 0;  // closed, or this activity was stopped
      // Kept in a local because async_write reads it until it completes. Only this activity writes
      // messages, which matters since Beast allows one write at a time.
      const std::string text = desktop_frame_json(*frame);
      ws.text(true);
      auto [error, written] = co_await ws.async_write(net::buffer(text), use_tuple);
      (void)written;
      if (error) co_return 0;
    }
  };
  auto idle = [&]() -> net::awaitable<int> {
    EndGuard guard{end_connection};
    net::steady_timer timer(executor);
    for (;;) {
      // Worked out afresh in each round, so incoming traffic need not touch the timer. With a
      // limit of 75 s and a message at second 50, the timer fires at 75, finds the deadline moved
      // to 125 and sleeps again.
      const auto deadline = last_incoming + options_.timings.idle_limit;
      if (std::chrono::steady_clock::now() >= deadline) co_return 0;
      timer.expires_at(deadline);
      co_await timer.async_wait(use_tuple);
      if (over || cancelled(co_await net::this_coro::cancellation_state)) co_return 0;
    }
  };
  auto report = [&]() -> net::awaitable<int> {
    EndGuard guard{end_connection};
    // Taken before the first description, so that a change during it is not missed.
    auto changed = core_.engine->providers_changed();
    std::optional<std::vector<SupplierEntry>> last;
    for (;;) {
      auto entries = co_await core_.engine->describe_suppliers();
      // Cut before the comparison: of 70 entries with a bound of 64 only the first 64 count, and a
      // change beyond them sends nothing.
      if (entries.size() > options_.max_suppliers) entries.resize(options_.max_suppliers);
      if (!last || *last != entries) {
        // Copied before the entries are moved into the frame, as the next round compares against
        // it.
        last = entries;
        if (!outgoing.send(DesktopFrame{DesktopFrame::Suppliers{std::move(entries)}})) co_return 0;
      }
      net::steady_timer timer(executor, options_.timings.report_period);
      auto woken = co_await (timer.async_wait(use_tuple) || changed.changed());
      if (woken.index() == 1 && !std::get<1>(woken)) co_return 0;  // the signal's sender is gone
      if (over) co_return 0;
    }
  };
  auto watch_wake = [&]() -> net::awaitable<int> {
    // The wait uses a copy and leaves the member receiver to run and back_off, which wait on it
    // between connections.
    auto wake = wake_rx_;
    if (co_await wake.changed()) {
      end_connection();
      co_return 0;
    }
    // Reached when the sender is gone. Returning here would win the || group and cut a working
    // connection, so the activity idles until it is cancelled.
    co_await never();
    co_return 0;
  };
  auto watch_update = [&]() -> net::awaitable<int> {
    auto update = update_rx_;
    if (co_await update.wait_for([](bool required) { return required; })) {
      // Set before the connection is ended, so the result is Update and run goes straight to its
      // parking check without a back-off.
      for_update = true;
      end_connection();
      co_return 0;
    }
    co_await never();
    co_return 0;
  };

  // The first activity to return cancels the rest, and the || operator resumes only when all have
  // finished, so nothing refers to this frame's locals afterwards.
  co_await (pump_in() || pump_out() || idle() || report() || watch_wake() || watch_update());

  // Closed before the requests are stopped, so that answers they still produce are not queued for
  // a connection that is over.
  incoming_frames.close();
  stop_pending_requests(*pending, *core_.engine);
  set_device_state(core_, DeviceStateCode::Offline, device_id);
  emit({.kind = RelayEvent::Kind::Ended, .close_4403 = close_4403});
  AttemptResult result;
  result.outcome = for_update ? Outcome::Update : Outcome::Ended;
  result.close_4403 = close_4403;
  co_return result;
}

}  // namespace loop_detail
}  // namespace orv::relay
