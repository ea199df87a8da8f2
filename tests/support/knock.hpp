// Knocking on a loopback port from the test's side, as a person's browser
// would: connect, send one HTTP request, read the first bytes of the answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::test {

// A sign-in callback with a state no listener issued: any listener answers it
// without completing a sign-in.
inline constexpr std::string_view kStrayCallbackRequest =
    "GET /auth/callback?code=x&state=wrong HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// What a program finds at `address`:`port`: the first bytes of the answer to
// `request`, "closed" when the listener closes without one, or "refused".
inline std::string knock(std::uint16_t port, const char* address = "127.0.0.1",
                         std::string_view request = kStrayCallbackRequest) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket";
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  std::string out = "refused";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[512];
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    out = got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : "closed";
  }
  ::close(fd);
  return out;
}

}  // namespace orv::test
