/*
 * Runs the desktop config check and the chat-site probe against a scripted loopback server, then
 * compares the classified outcome and, in some tests, the request that was sent. check_for aims a
 * check at one server and run_check drives its coroutine to a result. An answer ends as required,
 * not required or error, while a refused connection or silence up to the timeout ends as offline.
 * A server gets its script before the check starts, and its recorded requests are read once the
 * check has returned.
 */
#include "app/update/config_check.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tests/http/support/loopback_server.hpp"
#include "tests/http/support/run.hpp"

namespace orv::update {
namespace {

using test::LoopbackServer;
using test::Script;

constexpr std::string_view kHost = "downloads.example.com";

std::string windows_record(std::string_view min) {
  return R"({"min_version_macos":"0.1.0","recommended_version_macos":"0.1.0","min_version_windows":")" +
         std::string(min) + R"(","recommended_version_windows":"0.1.0"})";
}

ConfigCheck check_for(const LoopbackServer& server, Platform platform = Platform::Windows) {
  ConfigCheck check;
  // The site ends in two slashes, yet the expected request target is /desktop/config, so the check
  // has to drop them before it adds its path.
  check.chat_site = server.base_url() + "//";
  check.version = "0.2.2";
  check.platform = platform;
  check.downloads_host = std::string(kHost);
  check.route = ProxyRoute::Direct;
  return check;
}

ConfigOutcome run_check(ConfigCheck check) { return test::run_coroutine(check_desktop_config(std::move(check))); }

TEST(CheckDesktopConfig, SendsTheRequestAndDecides) {
  LoopbackServer server;
  server.respond(Script::response(200, windows_record("V0.3.0")));
  EXPECT_EQ(run_check(check_for(server)), ConfigOutcome(ConfigRequired{"V0.3.0", "https://downloads.example.com/desktop/"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/desktop/config");
  EXPECT_EQ(requests[0].header("User-Agent"), "Orvesta-Desktop/0.2.2 Windows");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");

  // This build's own platform names itself and has no keys in the record.
  EXPECT_EQ(run_check(check_for(server, Platform::Linux)), ConfigOutcome(ConfigNotRequired{}));
  EXPECT_EQ(server.requests().back().header("User-Agent"), "Orvesta-Desktop/0.2.2 Linux");
}

TEST(CheckDesktopConfig, ClassifiesAnswers) {
  const std::string fits = windows_record("0.1.0");
  // Spaces go in before the closing brace, so the text stays valid JSON: (size - 1) + (16384 -
  // size) + 1 is 16384 bytes whatever the record's own length.
  const std::string padded_to_limit = fits.substr(0, fits.size() - 1) + std::string(16384 - fits.size(), ' ') + "}";
  ASSERT_EQ(padded_to_limit.size(), 16384u);
  // One more space makes 16385 bytes of still valid JSON, which leaves the size as the reason for
  // refusal.
  const std::string one_over = padded_to_limit.substr(0, padded_to_limit.size() - 1) + " }";
  struct Row {
    const char* name;
    Script script;
    ConfigOutcome want;
  };
  std::vector<Row> rows;
  rows.push_back({"426", Script::response(426, "upgrade"),
                  ConfigRequired{std::nullopt, "https://downloads.example.com/desktop/"}});
  rows.push_back({"16384 bytes are read", Script::response(200, padded_to_limit), ConfigNotRequired{}});
  rows.push_back({"16385 bytes are too many", Script::response(200, one_over), ConfigError{}});
  {
    Script chunked = Script::sse_head(200);
    // The chunks hold 9000 and 7385 bytes, each below the limit, so the limit has to apply to the
    // running total.
    chunked.chunk(one_over.substr(0, 9000)).chunk(one_over.substr(9000)).end_chunks();
    rows.push_back({"16385 bytes without a declared length", chunked, ConfigError{}});
  }
  rows.push_back({"a declared length above the limit",
                  Script().send(Script::head(200, {{"Content-Length", "16385"}}) + fits).close(), ConfigError{}});
  rows.push_back({"redirect not followed",
                  Script::response(302, "", "text/plain", {{"Location", "/desktop/config2"}}), ConfigError{}});
  rows.push_back({"304", Script::response(304, ""), ConfigError{}});
  // The body is a good record here; the status alone makes this an error.
  rows.push_back({"500", Script::response(500, fits), ConfigError{}});
  // A minimum of 9.9.9 would require an update, but a record that lacks other keys is refused
  // whole.
  rows.push_back({"not a record", Script::response(200, R"({"min_version_windows":"9.9.9"})"), ConfigError{}});
  // One byte of 500 arrives before the close. The status line was received, so this is an error
  // and not offline.
  rows.push_back({"body breaks off", Script().send(Script::head(200, {{"Content-Length", "500"}}) + "{").close(),
                  ConfigError{}});
  for (auto& row : rows) {
    LoopbackServer server;
    server.respond(row.script);
    EXPECT_EQ(run_check(check_for(server)), row.want) << row.name;
    // A single request also shows that the redirect was not followed and that no failure was
    // retried.
    EXPECT_EQ(server.request_count(), 1u) << row.name;
  }
}

std::uint16_t closed_port() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor closes when the function returns, so a
  // later connection to that number is refused.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

TEST(CheckDesktopConfig, NoAnswerIsOffline) {
  ConfigCheck refused;
  refused.chat_site = "http://127.0.0.1:" + std::to_string(closed_port());
  refused.version = "0.2.2";
  refused.route = ProxyRoute::Direct;
  EXPECT_EQ(run_check(refused), ConfigOutcome(ConfigOffline{}));

  LoopbackServer server;
  server.respond(Script().stall());
  ConfigCheck silent = check_for(server);
  // The stalled server never answers, so this timeout is what ends the check.
  silent.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(run_check(silent), ConfigOutcome(ConfigOffline{}));
}

TEST(ChatSiteReachable, AnyAnswerCounts) {
  // 404 and 503 count as reachable: the probe asks whether the site answers, not whether it is
  // well.
  for (int status : {200, 404, 503}) {
    LoopbackServer server;
    server.respond(Script::response(status, ""));
    EXPECT_TRUE(test::run_coroutine(chat_site_reachable({server.base_url(), std::chrono::milliseconds(5000), ProxyRoute::Direct})))
        << status;
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].method, "HEAD");
    EXPECT_EQ(server.requests()[0].target, "/");
  }
  EXPECT_FALSE(test::run_coroutine(chat_site_reachable(
      {"http://127.0.0.1:" + std::to_string(closed_port()), std::chrono::milliseconds(5000), ProxyRoute::Direct})));
  LoopbackServer silent;
  silent.respond(Script().stall());
  EXPECT_FALSE(test::run_coroutine(chat_site_reachable({silent.base_url(), std::chrono::milliseconds(300), ProxyRoute::Direct})));
}

}  // namespace
}  // namespace orv::update
