/*
 * Runs the HTTP client against scripted loopback servers and checks both what the caller gets and
 * what the server saw. Most tests build a client with client(), pass a request through exchange()
 * and read the Outcome, which tells failures before the headers from failures in the body. The
 * tests on dropping and read-ahead drive the response coroutine themselves, because they look at
 * its state between chunks. A server needs its script before the request is sent.
 */
#include "local-providers/http/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>

#include "tests/http/support/env.hpp"
#include "tests/http/support/loopback_server.hpp"
#include "tests/http/support/run.hpp"
#include "tests/http/support/sockets.hpp"

namespace orv {
namespace {

namespace asio = boost::asio;
using test::LoopbackServer;
using test::Script;

// Makes a new client on each call, so no connection is carried over between requests. The default
// route is Direct, which keeps proxy variables of the machine out of the tests. EXPECT is used
// because ASSERT cannot return from a function that has a result.
HttpClient client(ProxyRoute route = ProxyRoute::Direct, std::optional<std::chrono::milliseconds> total = {},
                  std::string proxy = "") {
  HttpClientConfig config;
  config.user_agent = "orvesta-desktop/9.9.9";
  config.route = route;
  config.total_timeout = total;
  config.proxy_url = SecretString(proxy);
  auto made = make_http_client(std::move(config));
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

// Status, headers and whole body of one exchange, or the failure.
struct Outcome {
  std::uint16_t status = 0;
  std::string body;
  // Set by a failure in either phase; after a body failure, status still holds the value received.
  std::optional<HttpError> error;
  bool failed_before_headers = false;
};

// Waits for the whole exchange. The request is a parameter of the coroutine, so it lives in the
// coroutine's frame until the exchange is over.
Outcome exchange(HttpRequest request) {
  return test::run_coroutine([](HttpRequest r) -> asio::awaitable<Outcome> {
    Outcome out;
    auto response = co_await send_request(std::move(r));
    if (!response) {
      out.error = response.error();
      out.failed_before_headers = true;
      co_return out;
    }
    out.status = response->status();
    // The limit of 16 MiB is far above any body these tests send through here.
    auto body = co_await response->read_body(1 << 24);
    if (!body) {
      out.error = body.error();
    } else {
      out.body = *body;
    }
    co_return out;
  }(std::move(request)));
}

using test::EnvGuard;

TEST(HttpClient, SendsTheRequestAndReadsTheAnswer) {
  LoopbackServer server;
  server.respond(Script::response(200, R"({"data":[]})"));
  HttpRequest request(client(), "POST", server.base_url() + "/v1/chat/completions");
  request.header("Content-Type", "application/json");
  request.sensitive_header("Authorization", SecretString("Bearer sk-test-123"));
  request.body(std::string(1 << 21, 'x'));  // large enough that curl would ask to continue first
  Outcome out = exchange(std::move(request));
  ASSERT_FALSE(out.error) << out.error->detail;
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"data":[]})");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("User-Agent"), "orvesta-desktop/9.9.9");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test-123");
  // With an Expect header curl would hold back the body while waiting for an interim answer, so
  // its absence means that the 2 MiB went out directly.
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].body.size(), std::size_t{1} << 21);
}

// An explicit length of 0 tells the server at once that no body follows; the missing
// Transfer-Encoding shows that the empty body was not sent chunked.
TEST(HttpClient, APostWithoutBodySendsAnEmptyOne) {
  LoopbackServer server;
  server.respond(Script::response(200, "ok"));
  Outcome out = exchange(HttpRequest(client(), "POST", server.base_url() + "/empty"));
  ASSERT_FALSE(out.error) << out.error->detail;
  EXPECT_EQ(out.body, "ok");
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("Content-Length"), "0");
  EXPECT_EQ(seen.header("Transfer-Encoding"), std::nullopt);
}

// The second server is there only to count: a client that followed the Location header would raise
// its count above 0 and return 200.
TEST(HttpClient, ARedirectIsTheAnswerAndIsNotFollowed) {
  LoopbackServer target;
  target.respond(Script::response(200, "{}"));
  LoopbackServer server;
  server.respond(Script::response(301, "", "text/plain", {{"Location", target.base_url() + "/v1/models"}}));
  Outcome out = exchange(HttpRequest(client(), "GET", server.base_url() + "/v1/models"));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.status, 301);
  EXPECT_EQ(target.request_count(), 0u);
}

// The time limit covers the whole exchange, body included. A silent server makes send_request
// fail; one that stalls later makes read_body fail.
TEST(HttpClient, TimeOutsBeforeAndAfterTheHeadersAreToldApart) {
  LoopbackServer silent;
  silent.respond(Script().stall());
  Outcome before = exchange(HttpRequest(client(ProxyRoute::Direct, std::chrono::milliseconds(200)), "GET",
                                        silent.base_url() + "/models"));
  ASSERT_TRUE(before.error);
  EXPECT_TRUE(before.failed_before_headers);
  EXPECT_EQ(before.error->failure, HttpFailure::TimedOut);

  LoopbackServer slow_body;
  Script script;
  // Promises 10 bytes and sends 5, so the headers arrive and the client is left waiting for the
  // rest.
  script.send(Script::head(200, {{"Content-Length", "10"}}) + "12345").stall();
  slow_body.respond(script);
  Outcome during = exchange(HttpRequest(client(ProxyRoute::Direct, std::chrono::milliseconds(200)), "GET",
                                        slow_body.base_url() + "/models"));
  ASSERT_TRUE(during.error);
  EXPECT_FALSE(during.failed_before_headers);
  EXPECT_TRUE(during.error->after_headers);
}

TEST(HttpClient, RefusedAndResetConnectionsFail) {
  std::uint16_t closed_port;
  {
    // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of the
    // block, so nothing listens there when the request is made.
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  Outcome refused = exchange(HttpRequest(client(), "GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.failed_before_headers);
  EXPECT_EQ(refused.error->failure, HttpFailure::Unreachable);

  // An address that cannot be parsed is reported like an unreachable host, so callers have one
  // case to handle.
  Outcome bad_url = exchange(HttpRequest(client(), "GET", "not a url"));
  ASSERT_TRUE(bad_url.error);
  EXPECT_EQ(bad_url.error->failure, HttpFailure::Unreachable);

  LoopbackServer server;
  Script script;
  // Sends 7 of 100 promised bytes before the reset, which places the failure after the headers.
  script.send(Script::head(200, {{"Content-Length", "100"}}) + "partial").reset();
  server.respond(script);
  Outcome reset = exchange(HttpRequest(client(), "GET", server.base_url() + "/"));
  ASSERT_TRUE(reset.error);
  EXPECT_FALSE(reset.failed_before_headers);
}

TEST(HttpClient, DroppingAResponseClosesItsConnectionAtOnce) {
  LoopbackServer server;
  Script script = Script::sse_head();
  // The stream stays open after one event, so only the client can end the connection.
  script.chunk("data: one\n\n").stall();
  server.respond(script);
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto response = co_await send_request(HttpRequest(client(), "GET", server.base_url() + "/stream"));
    EXPECT_TRUE(response.has_value());
    auto chunk = co_await response->next_chunk();
    EXPECT_TRUE(chunk && *chunk);
    // Counts sockets just before and just after the drop with no co_await in between. The close
    // must therefore happen in the destructor itself, not in a later turn of the event loop.
    EXPECT_EQ(test::tcp_sockets_on_port(server.port()), 1);
    { auto dropped = std::move(*response); }
    EXPECT_EQ(test::tcp_sockets_on_port(server.port()), 0);
  }());
  // The server notices the close on its own schedule, so this has to wait rather than read the
  // count once.
  EXPECT_TRUE(server.wait_until([](const LoopbackServer& s) { return s.connections_closed() == 1; }));
}

// A server that sends far faster than the reader takes: what the client holds
// ahead of the reader stays near its bound, and the body arrives whole and in
// order across the pauses, chunked or not.
TEST(HttpClient, ABodyFasterThanItsReaderIsHeldBackNotBuffered) {
  // Far smaller than the 2 MiB body, so a client that ignored the bound would go well past it.
  constexpr std::size_t kReadAhead = 4096;
  std::string body;
  // Rising numbers make each stretch of the body different, so lost, repeated or swapped pieces
  // show in the final comparison.
  for (std::size_t i = 0; body.size() < (2u << 20); ++i) body += std::to_string(i) + (i % 7 == 0 ? "\n" : ",");
  // Past the bound the client holds at most what curl hands over at once: up
  // to one read of its 64 KiB buffer.
  constexpr std::size_t kOneRead = 65536;
  struct Case {
    const char* name;
    bool chunked;
  };
  for (const Case& c : {Case{"chunked in 100-byte pieces", true}, Case{"with a length", false}}) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    if (c.chunked) {
      bytes = Script::head(200, {{"Transfer-Encoding", "chunked"}});
      // Frames each piece by hand: a full one starts with its size in hex, 64 for 100 bytes, and
      // the last may be shorter. A chunk of size zero ends the body.
      for (std::size_t at = 0; at < body.size(); at += 100) {
        const std::string_view piece = std::string_view(body).substr(at, 100);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        bytes.append(size).append(piece).append("\r\n");
      }
      bytes += "0\r\n\r\n";
    } else {
      bytes = Script::head(200, {{"Content-Length", std::to_string(body.size())}}) + body;
    }
    LoopbackServer server;
    Script script;
    script.send(std::move(bytes));  // one write: it lands faster than any reader
    server.respond(script);
    HttpClientConfig config;
    config.route = ProxyRoute::Direct;
    config.max_read_ahead = kReadAhead;
    auto made = make_http_client(std::move(config));
    ASSERT_TRUE(made);
    std::string received;
    std::size_t highest = 0;
    test::run_coroutine([&]() -> asio::awaitable<void> {
      auto response = co_await send_request(HttpRequest(std::move(*made), "GET", server.base_url() + "/"));
      EXPECT_TRUE(response.has_value());
      // A plain co_return is used because ASSERT contains a return statement, which a coroutine
      // does not allow.
      if (!response) co_return;
      for (;;) {
        auto chunk = co_await response->next_chunk();
        EXPECT_TRUE(chunk.has_value());
        // An error and the regular end, an empty optional, both stop the loop; the expectation
        // above tells them apart.
        if (!chunk || !*chunk) break;
        // Sampled after each chunk is taken, so it counts what is still waiting behind that chunk.
        highest = std::max(highest, response->read_ahead_bytes());
        received += **chunk;
      }
    }());
    EXPECT_EQ(received.size(), body.size());
    // Compared as a boolean so that a failure does not print 2 MiB twice.
    EXPECT_TRUE(received == body);
    // 4096 plus 65536 gives a ceiling of 69632 bytes.
    EXPECT_LE(highest, kReadAhead + kOneRead);
  }
}

// Each server answers with its own name, so the body tells which way a request went. The counts
// add that no other server was contacted.
TEST(HttpClient, ProxyRoutes) {
  LoopbackServer origin;
  origin.respond(Script::response(200, "origin"));
  LoopbackServer proxy;
  proxy.respond(Script::response(200, "proxy"));
  EnvGuard http_proxy("http_proxy", proxy.base_url().c_str());
  // Names the host that the Custom request below asks for, so a client that honoured this variable
  // there would bypass its proxy.
  EnvGuard no_proxy("no_proxy", "127.0.0.2");

  // Direct: the environment's proxy is not used.
  Outcome direct = exchange(HttpRequest(client(ProxyRoute::Direct), "GET", origin.base_url() + "/a"));
  EXPECT_EQ(direct.body, "origin");
  EXPECT_EQ(proxy.request_count(), 0u);

  // System: the environment's proxy carries the request.
  Outcome system = exchange(HttpRequest(client(ProxyRoute::System), "GET", "http://models.example.test/v1/models"));
  EXPECT_EQ(system.body, "proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  // A proxied plain HTTP request carries the full address as its target, not just the path. The
  // host is under the reserved .test domain, so a direct attempt could not have been answered.
  EXPECT_EQ(proxy.requests()[0].target, "http://models.example.test/v1/models");

  // Custom: through the given proxy, whatever no_proxy says.
  LoopbackServer custom;
  custom.respond(Script::response(200, "custom"));
  Outcome through = exchange(HttpRequest(client(ProxyRoute::Custom, {}, custom.base_url()), "GET",
                                         "http://127.0.0.2:9/v1/models"));
  EXPECT_EQ(through.body, "custom");
  ASSERT_EQ(custom.request_count(), 1u);
  EXPECT_TRUE(custom.requests()[0].proxied());
  // Still the one request from the System step: the Custom route did not go through the
  // environment's proxy.
  EXPECT_EQ(proxy.request_count(), 1u);
}

// The address is checked when the client is made, so a bad setting fails there and not at the
// first request. The message does not repeat the address.
TEST(HttpClient, AProxyAddressCurlCannotUseIsRefused) {
  for (const char* address : {"ftp://proxy:21", "not a url", "http://"}) {
    HttpClientConfig config;
    config.route = ProxyRoute::Custom;
    config.proxy_url = SecretString(address);
    auto made = make_http_client(std::move(config));
    ASSERT_FALSE(made.has_value()) << address;
    EXPECT_EQ(made.error().message, "the HTTP client could not start");
  }
}

TEST(HttpClient, ReasonPhrases) {
  EXPECT_EQ(status_reason(301), "Moved Permanently");
  EXPECT_EQ(status_reason(404), "Not Found");
  EXPECT_EQ(status_reason(429), "Too Many Requests");
  // A code without a registered phrase gets a fixed text instead of an empty one.
  EXPECT_EQ(status_reason(299), "<unknown status code>");
}

}  // namespace
}  // namespace orv
