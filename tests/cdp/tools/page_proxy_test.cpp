// The browser's proxy without a browser: what it forwards, what it tunnels,
// and what it refuses, against loopback origins (127.0.0.2 stands in for a
// public address, 127.0.0.1 is the private one that must never be reached).
#include "local-providers/cdp/tools/page_proxy.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace orv::cdp {
namespace {

// Both addresses are in host byte order, so listen_on has to convert them with htonl before
// binding.
constexpr std::uint32_t kFixture = 0x7f000002;
constexpr std::uint32_t kPrivate = 0x7f000001;

// Returns a listening socket that the caller must close, or -1 when bind or listen failed. Port 0
// lets the kernel choose a free port, which port_of then reads back.
int listen_on(std::uint32_t address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Answers every connection with what it read first, as the body.
class EchoOrigin {
 public:
  // The thread starts only once the socket listens, and it captures `this`, so the object has to
  // stay where it is. After a failed bind there is no thread, and fd() stays -1 for the test to
  // assert on.
  EchoOrigin(std::uint32_t address, std::uint16_t port) : fd_(listen_on(address, port)) {
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Counted before the read, so even a connection that sends nothing shows up as a hit.
        hits.fetch_add(1);
        char buffer[4096];
        // One read per connection: the echo covers what that read returns, at most 4096 bytes,
        // which the short requests here stay under.
        const ssize_t n = ::read(c, buffer, sizeof buffer);
        const std::string got(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        const std::string answer = "HTTP/1.0 200 OK\r\n\r\n" + got;
        (void)::write(c, answer.data(), answer.size());
        ::close(c);
      }
    });
  }
  // The order matters: shutdown makes the blocked accept4 fail, which ends the loop; the join
  // waits for that; only then is the descriptor closed, so its number cannot be reused while the
  // thread still holds it.
  ~EchoOrigin() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Atomic because the accept thread raises it while the test thread reads it.
  std::atomic<int> hits{0};

 private:
  int fd_;
  std::thread thread_;
};

// Sends `request` to the proxy (then `after`, once the first answer came)
// and reads until the proxy closes.
std::string ask_proxy(std::uint16_t proxy, const std::string& request, const std::string& after = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000001);
  a.sin_port = htons(proxy);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connection";
  (void)::write(fd, request.data(), request.size());
  std::string got;
  // With nothing to send afterwards this starts out true, and the loop only reads.
  bool sent_after = after.empty();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 5 s apply to each wait, not to the whole exchange. On a timeout the bytes read so far
    // are returned, so the caller's comparison fails instead of the test hanging.
    if (::poll(&p, 1, 5000) != 1) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
    // Searched in everything read so far, because the blank line may be split over two reads.
    if (!sent_after && got.find("\r\n\r\n") != std::string::npos) {
      (void)::write(fd, after.data(), after.size());
      sent_after = true;
    }
  }
  ::close(fd);
  return got;
}

TEST(PageProxy, ForwardsTunnelsAndRefuses) {
  // The private origin takes a free port first and the fixture then binds the same port on the
  // other address. Requests can thus differ in the host alone, and the hit counters tell which
  // address was reached.
  EchoOrigin secret(kPrivate, 0);
  ASSERT_GE(secret.fd(), 0);
  const std::uint16_t port = port_of(secret.fd());
  EchoOrigin fixture(kFixture, port);
  ASSERT_GE(fixture.fd(), 0);
  const std::string p = std::to_string(port);

  rt::Runtime runtime;
  std::atomic<int> lookups{0};
  // Counts each lookup, so the test can tell a pinned host from a resolved one. Names without a
  // case of their own, such as private.test-host.com, resolve to the private address.
  HostResolver resolver = [&lookups](std::string host, std::uint16_t)
      -> boost::asio::awaitable<std::expected<std::vector<IpAddress>, std::error_code>> {
    ++lookups;
    if (host == "public.test-host.com") co_return std::vector<IpAddress>{kFixture};
    if (host == "mixed.test-host.com") co_return std::vector<IpAddress>{kFixture, kPrivate};
    if (host == "missing.test-host.com") co_return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    co_return std::vector<IpAddress>{kPrivate};
  };
  auto pins = std::make_shared<HostPins>();
  // Pinned with capitals and a final dot, while the requests below use lower case without the dot:
  // the match must ignore both.
  pins->pin("Pinned.Test-Host.com.", {kFixture});
  ProxyOptions options;
  // Only the fixture's IPv4 address passes. The variant is checked first, so an IPv6 address gives
  // false instead of making std::get throw.
  options.reachable = [](const IpAddress& a) {
    return std::holds_alternative<std::uint32_t>(a) && std::get<std::uint32_t>(a) == kFixture;
  };
  auto proxy = PageProxy::start(runtime, resolver, pins, options);
  ASSERT_TRUE(proxy.has_value());
  const std::uint16_t at = (*proxy)->port();

  // Plain http: the origin gets the path form, without the proxy's headers,
  // and one request per connection.
  const std::string forwarded =
      ask_proxy(at, "GET http://pinned.test-host.com:" + p + "/a/b?c=1 HTTP/1.1\r\nHost: pinned.test-host.com:" + p +
                       "\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\nX-Kept: yes\r\n\r\n");
  EXPECT_NE(forwarded.find("GET /a/b?c=1 HTTP/1.1\r\nHost: pinned.test-host.com:" + p + "\r\nX-Kept: yes\r\nConnection: close\r\n\r\n"),
            std::string::npos)
      << forwarded;
  EXPECT_EQ(forwarded.find("Proxy-Connection"), std::string::npos);
  EXPECT_EQ(lookups.load(), 0) << "a pinned host was looked up";

  // A tunnel: established, then the bytes pass both ways.
  const std::string tunnel = ask_proxy(at, "CONNECT pinned.test-host.com:" + p + " HTTP/1.1\r\n\r\n", "hello origin");
  EXPECT_TRUE(tunnel.starts_with("HTTP/1.1 200 Connection established\r\n\r\n")) << tunnel;
  EXPECT_NE(tunnel.find("hello origin"), std::string::npos) << tunnel;

  // An unpinned host whose every address is reachable is looked up and used.
  EXPECT_NE(ask_proxy(at, "GET http://public.test-host.com:" + p + "/ HTTP/1.1\r\n\r\n").find("GET / HTTP/1.1"),
            std::string::npos);
  const int fixture_hits = fixture.hits.load();
  // One hit each for the forwarded GET, the tunnel and the GET to the public name.
  EXPECT_EQ(fixture_hits, 3);

  // Several entries spell the same loopback address: 2130706433 is 0x7f000001 in decimal, and
  // 0x7f.1 is its short hex form. The mixed name fails although its first address is reachable,
  // and user@ fails although its host alone would pass. The last ones lack a host, a port or any
  // request form.
  const std::string refused[] = {
      "GET http://127.0.0.1:" + p + "/ HTTP/1.1\r\n\r\n",
      "CONNECT 127.0.0.1:" + p + " HTTP/1.1\r\n\r\n",
      "CONNECT localhost:" + p + " HTTP/1.1\r\n\r\n",
      "GET http://[::1]:" + p + "/ HTTP/1.1\r\n\r\n",
      "GET http://0x7f.1:" + p + "/ HTTP/1.1\r\n\r\n",
      "GET http://2130706433:" + p + "/ HTTP/1.1\r\n\r\n",
      "GET http://private.test-host.com:" + p + "/ HTTP/1.1\r\n\r\n",
      "GET http://mixed.test-host.com:" + p + "/ HTTP/1.1\r\n\r\n",
      "GET http://missing.test-host.com:" + p + "/ HTTP/1.1\r\n\r\n",
      "GET http://user@public.test-host.com:" + p + "/ HTTP/1.1\r\n\r\n",
      "GET /relative HTTP/1.1\r\n\r\n",
      "CONNECT public.test-host.com HTTP/1.1\r\n\r\n",
      "nonsense\r\n\r\n",
  };
  for (const auto& request : refused) {
    EXPECT_TRUE(ask_proxy(at, request).starts_with("HTTP/1.1 403 Forbidden\r\n")) << request;
  }
  EXPECT_EQ(secret.hits.load(), 0) << "a private origin was reached";
  // Unchanged hits show that a refused request did not touch the reachable origin either, for
  // instance through the first address of the mixed name.
  EXPECT_EQ(fixture.hits.load(), fixture_hits);
  // One refusal per entry, so the three requests that succeeded earlier must not have been
  // counted.
  EXPECT_EQ((*proxy)->refused(), std::size(refused));
  EXPECT_EQ((*proxy)->chrome_flags().front(), "--proxy-server=http://127.0.0.1:" + std::to_string(at));
}

}  // namespace
}  // namespace orv::cdp
