/*
 * Runs an HTTP proxy on a loopback port that connects the browser only to addresses which pass its
 * checks. accept_loop spawns serve for each connection; serve reads one request head, has
 * read_head find the target and allowed_addresses decide where it may go, then connects and copies
 * bytes both ways. An empty address list means refusal throughout. All connections use one Shared
 * block and hold a reference to it, so it lives as long as the last of them. chrome_flags gives
 * the switches that send the browser to the port start obtained.
 */
#include "local-providers/cdp/tools/page_proxy.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <charconv>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "local-providers/runtime/race.hpp"

namespace orv::cdp {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Filled in by start before the accept loop is spawned and not changed afterwards, except for the
// counter, which is atomic because connections may raise it while refused() reads it.
struct PageProxy::Shared {
  HostResolver resolver;
  std::shared_ptr<HostPins> pins;
  ProxyOptions options;
  std::atomic<std::uint64_t> refused{0};
};

namespace {

constexpr std::string_view kRefused =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 55\r\nConnection: close\r\n\r\n"
    "The local browser opens only public http and https pages";
constexpr std::string_view kBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// address_v4 takes the number in host order, as IpAddress holds it. For IPv6 each piece is split
// high byte first, so 0x2001 becomes 0x20, 0x01.
asio::ip::address to_asio(const IpAddress& address) {
  if (const auto* v4 = std::get_if<std::uint32_t>(&address)) return asio::ip::address_v4(*v4);
  const auto& pieces = std::get<url::Ipv6Address>(address);
  asio::ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(pieces[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(pieces[i] & 0xff);
  }
  return asio::ip::address_v6(bytes);
}

// Lowers ASCII letters only, whatever the locale, so that host names and header names compare
// alike.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Where one request goes, read from its head.
struct Target {
  bool tunnel = false;  // CONNECT
  std::string host;     // without brackets
  std::uint16_t port = 0;
  std::string forwarded_head;  // plain http: the head as the origin gets it
};

// Accepts decimal digits only, over the whole text: "443" passes, while "", "+80", "80x", "0" and
// "65536" fail and leave port untouched.
bool read_port(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// "host:port", "[v6]:port" or, with a default port, "host".
bool split_authority(std::string_view authority, std::uint16_t default_port, Target& target) {
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first because an IPv6 address has colons of its own: "[::1]:443" gives
  // the host "::1" and the port "443". After the closing bracket only a colon or the end may
  // follow.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  target.host = lower(host);
  // "host" and "host:" both end up here and take the default port, if there is one.
  if (port.empty()) {
    if (default_port == 0) return false;
    target.port = default_port;
    return true;
  }
  return read_port(port, target.port);
}

std::optional<Target> read_head(std::string_view head) {
  const auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  // At least two spaces are needed to separate method, target and version; with just one, both
  // searches find the same place.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view request_target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  Target target;
  if (method == "CONNECT") {
    // A tunnel carries bytes the proxy does not read, so no forwarded head is built for it.
    target.tunnel = true;
    if (!split_authority(request_target, 0, target)) return std::nullopt;
    return target;
  }
  constexpr std::string_view kHttp = "http://";
  // Only absolute http addresses are taken here; https pages arrive through CONNECT.
  if (!request_target.starts_with(kHttp)) return std::nullopt;
  std::string_view rest = request_target.substr(kHttp.size());
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  // User information before the host is refused, as the page guard does for URLs.
  if (authority.find('@') != std::string_view::npos || !split_authority(authority, 80, target)) return std::nullopt;
  // The origin gets the path form, without the proxy's own headers, and one
  // request per connection (a kept-alive proxy connection may name another
  // host next).
  std::string out;
  out.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
  std::string_view headers = head.substr(line_end + 2);
  while (!headers.empty()) {
    const auto end = headers.find("\r\n");
    const std::string_view header = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    // The blank line that ends the head is not copied, because the closing text appended after the
    // loop brings its own.
    if (header.empty()) break;
    const std::string name = lower(header.substr(0, header.find(':')));
    // The browser's Connection header is dropped so that it cannot contradict the "Connection:
    // close" added at the end.
    if (name == "proxy-connection" || name == "connection" || name == "keep-alive" || name == "proxy-authorization") {
      continue;
    }
    out.append(header).append("\r\n");
  }
  out.append("Connection: close\r\n\r\n");
  target.forwarded_head = std::move(out);
  return target;
}

// The addresses the proxy may connect to for `host`, or none.
asio::awaitable<std::vector<IpAddress>> allowed_addresses(PageProxy::Shared& shared, const Target& target) {
  std::vector<IpAddress> addresses;
  // A pinned host uses the stored addresses and is not resolved again, so a changed DNS answer
  // cannot lead the connection elsewhere than where the page check looked.
  if (auto pinned = shared.pins ? shared.pins->find(target.host) : std::nullopt) {
    addresses = std::move(*pinned);
  } else {
    // The names the guard refuses before any lookup (localhost, .local, the
    // numeric forms ...) are refused here too.
    const std::string bracketed = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    auto checked = check_public_url("http://" + bracketed + "/");
    const bool literal = checked && checked->host_kind() != url::HostKind::Domain;
    if (!checked) co_return addresses;
    // A literal is taken from the parsed URL, not from the request text, so the address connected
    // to is the very one that was judged.
    if (literal) {
      addresses.push_back(checked->host_kind() == url::HostKind::Ipv4 ? IpAddress(*checked->ipv4())
                                                                      : IpAddress(*checked->ipv6()));
    } else {
      if (!shared.resolver) co_return addresses;
      auto resolving = shared.resolver(target.host, target.port);
      auto resolved = co_await std::move(resolving);
      if (!resolved) co_return addresses;
      addresses = std::move(*resolved);
    }
  }
  // Pinned, literal and resolved addresses all pass through this check. A single unreachable one
  // empties the whole list, which serve answers with a refusal.
  for (const auto& a : addresses) {
    if (!shared.options.reachable(a)) co_return std::vector<IpAddress>{};
  }
  co_return addresses;
}

// Copies one direction until reading ends or writing fails. Each block is written out completely
// before the next read, so a slow receiver slows the sender and memory stays at one buffer.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buffer{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Closes only the sending side, which passes the end of the data on while the other direction
  // may still deliver.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve(std::shared_ptr<PageProxy::Shared> shared, tcp::socket client) {
  // The buffer's size limit bounds the head: if it fills up before the blank line arrives, the
  // read fails and the connection is dropped without an answer.
  asio::streambuf head(shared->options.max_head);
  auto [ec, n] = co_await asio::async_read_until(client, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  const std::string whole(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
  const std::string_view head_text = std::string_view(whole).substr(0, n);
  // The read may take in more than the head, such as the start of a request body. n counts up to
  // and including the blank line; the rest is kept, since the socket will not deliver it again.
  // Both views point into whole, which must outlive them.
  const std::string_view after_head = std::string_view(whole).substr(n);
  auto target = read_head(head_text);
  std::vector<IpAddress> addresses;
  if (target) {
    auto allowing = allowed_addresses(*shared, *target);
    addresses = co_await std::move(allowing);
  }
  // Reached for an unreadable head, a refused name, a failed lookup or an unreachable address
  // alike; each adds one to the counter.
  if (addresses.empty()) {
    shared->refused.fetch_add(1);
    co_await asio::async_write(client, asio::buffer(kRefused), asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  tcp::socket origin(client.get_executor());
  bool connected = false;
  for (const auto& a : addresses) {
    boost::system::error_code cec;
    // A failed attempt leaves the socket open for its address family. Closing it lets
    // async_connect open a fresh one, so an IPv6 address can follow an IPv4 one.
    origin.close(cec);
    auto [connect_ec] = co_await origin.async_connect(tcp::endpoint(to_asio(a), target->port),
                                                      asio::as_tuple(asio::use_awaitable));
    if (!connect_ec) {
      connected = true;
      break;
    }
  }
  if (!connected) {
    co_await asio::async_write(client, asio::buffer(kBadGateway), asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  if (target->tunnel) {
    // The browser waits for this answer before it starts TLS, so it is sent only once the origin
    // is connected.
    constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, w] = co_await asio::async_write(client, asio::buffer(kEstablished), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  } else {
    auto [wec, w] = co_await asio::async_write(origin, asio::buffer(target->forwarded_head), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
  // These bytes must go out before the pumps start, or later data from the client would overtake
  // them.
  if (!after_head.empty()) {
    auto [wec, w] = co_await asio::async_write(origin, asio::buffer(after_head), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
  auto up = pump(client, origin);
  auto down = pump(origin, client);
  // Both directions until the origin has answered and closed (a tunnel:
  // until either side ends).
  co_await rt::race(std::move(up), std::move(down));
}

// Each connection is spawned on its own, so a slow one does not hold up the next accept. The
// runtime must outlive this loop, which holds only a plain pointer to it.
asio::awaitable<void> accept_loop(std::shared_ptr<PageProxy::Shared> shared, std::shared_ptr<tcp::acceptor> acceptor,
                                  rt::Runtime* runtime) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    runtime->spawn(serve(shared, std::move(socket)));
  }
}

}  // namespace

PageProxy::~PageProxy() = default;

Result<std::shared_ptr<PageProxy>> PageProxy::start(rt::Runtime& runtime, HostResolver resolver,
                                                    std::shared_ptr<HostPins> pins, ProxyOptions options) {
  auto acceptor = std::make_shared<tcp::acceptor>(runtime.executor());
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, which is read back below once the socket is bound.
  // The loopback address keeps other machines from connecting.
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor->open(loopback.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first error when it is
  // checked.
  if (!ec) acceptor->bind(loopback, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(EngineErrorKind::Unavailable, "the local browser's network could not be set up");
  std::shared_ptr<PageProxy> proxy(new PageProxy());
  proxy->shared_ = std::make_shared<Shared>();
  proxy->shared_->resolver = std::move(resolver);
  proxy->shared_->pins = std::move(pins);
  proxy->shared_->options = std::move(options);
  proxy->port_ = acceptor->local_endpoint().port();
  auto task = runtime.spawn(accept_loop(proxy->shared_, acceptor, &runtime));
  proxy->accept_task_ = rt::ScopedTask(task);
  return proxy;
}

std::vector<std::string> PageProxy::chrome_flags() const {
  // The first switch sends page traffic to this proxy; the last keeps WebRTC from sending UDP
  // around it.
  return {"--proxy-server=http://127.0.0.1:" + std::to_string(port_),
          // Without this, Chrome goes to localhost and loopback addresses directly.
          "--proxy-bypass-list=<-loopback>",
          "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"};
}

std::uint64_t PageProxy::refused() const noexcept { return shared_->refused.load(); }

}  // namespace orv::cdp
