/*
 * Checks which local page is served for a path, given the update state and whether the chat site
 * answers. Each request runs as a task on a real runtime, with a loopback server in the role of
 * the chat site and a manual clock for the waiting. While an update is required, the update page
 * wins over every path tried here. Otherwise a valid route first waits for the first update check,
 * then asks the chat site, and ends as a hand-over or an offline page. Tests reduce the returned
 * HTML to a short label and compare that.
 */
#include "app/local_pages/serve.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "local-providers/runtime/runtime.hpp"
#include "tests/http/support/loopback_server.hpp"

namespace orv::pages {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Script;

std::uint16_t closed_port() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor closes on return, so nothing of this
  // test listens there and a connection attempt is refused.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Which page an answer is, and where it leads.
std::string kind_of(const PageResponse& page) {
  const std::string& html = page.body;
  if (html.find("<title>Нужно обновить приложение</title>") != std::string::npos) return "update-required";
  if (auto at = html.find("url="); at != std::string::npos) return "hand-over " + html.substr(at + 4, html.find('"', at) - at - 4);
  if (auto at = html.find("class=\"btn\" href=\""); at != std::string::npos) {
    // 18 is the length of the searched text up to and including the opening quote of the link. The
    // link is returned as it stands in the HTML, still escaped.
    at += 18;
    return "offline " + html.substr(at, html.find('"', at) - at);
  }
  return "unknown";
}

class ServeShellPage : public ::testing::Test {
 protected:
  void SetUp() override {
    chat_.respond(Script::response(404, ""));  // any answer counts as reachable
    core_ = update::make_update_core("0.2.2", true);
    // Without this, retry routes would wait on the manual clock, which does not move by itself.
    // Tests of that wait replace core_ with a fresh one.
    update::mark_first_check_done(*core_);
    server_.chat_site = chat_.base_url();
    server_.texts = {"orvesta.ai", "downloads.example.com"};
    server_.route = ProxyRoute::Direct;
    server_.clock = &clock_;
  }
  // runtime_ is declared first and so destroyed last. Shutting it down here ends the tasks while
  // the clock, server and core they use still exist.
  void TearDown() override { runtime_.shutdown(); }

  rt::TaskHandle<PageResponse> start(std::string p) {
    // core_ and server_ are read at this call, so a test has to change them before it calls start.
    return runtime_.spawn(serve_shell_page(std::move(p), core_, server_));
  }
  std::string serve(std::string p) { return kind_of(start(std::move(p)).wait_blocking().value()); }
  void offline_chat() { server_.chat_site = "http://127.0.0.1:" + std::to_string(closed_port()); }
  void require(bool self_update_phase_failed = false) {
    update::set_update_status(*core_, update::event::Required{"https://downloads.example.com/desktop/", "0.3.0", true});
    if (self_update_phase_failed) update::set_update_status(*core_, update::event::Failed{"boom"});
  }

  rt::Runtime runtime_;
  rt::ManualClock clock_;
  LoopbackServer chat_;
  std::shared_ptr<update::UpdateCore> core_;
  PageServer server_;
};

TEST_F(ServeShellPage, UsableWithTheChatSiteAnswering) {
  const std::string site = chat_.base_url();
  EXPECT_EQ(serve("/update-required?s=3"), "hand-over " + site + "/");
  EXPECT_EQ(serve("update-required"), "hand-over " + site + "/");
  EXPECT_EQ(serve("/update-required/retry"), "hand-over " + site + "/");
  EXPECT_EQ(serve("/retry/c/42?x=1"), "hand-over " + site + "/c/42?x=1");
  EXPECT_EQ(serve("retry"), "hand-over " + site + "/");
  // One probe for each of the five requests. The probe is a HEAD for the root whatever path was
  // asked for, so the user's path and query are not sent along.
  ASSERT_EQ(chat_.request_count(), 5u);
  for (const auto& request : chat_.requests()) {
    EXPECT_EQ(request.method, "HEAD");
    EXPECT_EQ(request.target, "/");
  }
  // Not a route: the offline page, and the chat site is not asked.
  EXPECT_EQ(serve("/"), "offline /retry");
  EXPECT_EQ(serve("/anything?x=1"), "offline /retry");
  EXPECT_EQ(serve("/retryx"), "offline /retry");
  // 7 + 2100 bytes is over the 2048 limit for a route, so this counts as no route and causes no
  // probe.
  EXPECT_EQ(serve("/retry/" + std::string(2100, 'a')), "offline /retry");
  EXPECT_EQ(chat_.request_count(), 5u);
}

TEST_F(ServeShellPage, UsableWithTheChatSiteDown) {
  offline_chat();
  EXPECT_EQ(serve("/update-required"), "offline /retry");
  EXPECT_EQ(serve("/retry/c/42?x=1"), "offline /retry/c/42?x=1");
  EXPECT_EQ(serve("/retry"), "offline /retry");
  const PageResponse page = start("/retry").wait_blocking().value();
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers, page_response("").headers);
  EXPECT_NE(page.body.find("Нет соединения"), std::string::npos);
}

TEST_F(ServeShellPage, WhileRequiredEveryPathIsTheUpdatePage) {
  require();
  for (const char* p : {"/", "/retry/c/1", "/update-required?s=1", "/anything"}) EXPECT_EQ(serve(p), "update-required") << p;
  // Showing the update page must not ask for a new check by itself; that takes the update retry
  // route.
  EXPECT_FALSE(core_->retry.try_take());
  EXPECT_EQ(chat_.request_count(), 0u);
}

TEST_F(ServeShellPage, UpdateRetryAsksForACheckAndRetriesAFailedPhase) {
  require(true);
  const PageResponse page = start("/update-required/retry").wait_blocking().value();
  EXPECT_EQ(kind_of(page), "update-required");
  // The answer already shows the checking phase, so the failed phase is reset before the page is
  // built.
  EXPECT_NE(page.body.find("Проверяем наличие обновления..."), std::string::npos);
  EXPECT_TRUE(core_->retry.try_take());
  const auto status = update::current_update_status(*core_);
  EXPECT_EQ(std::get<update::Required>(status).phase, update::RequiredPhase(update::Checking{}));
}

TEST_F(ServeShellPage, RetryRouteWaitsForTheFirstCheck) {
  // Replaced before start, so the task gets the core on which no check has finished.
  core_ = update::make_update_core("0.2.2", true);  // no check done yet
  auto answer = start("/retry/c/1");
  // Returns once the task sleeps on the clock, which proves that it is waiting before the state
  // changes under it.
  clock_.wait_for_sleepers(1);
  // The first check finds that an update is required: no hand-over to the chat.
  update::enter_update_required({}, *core_, std::nullopt, "https://downloads.example.com/desktop/", {});
  EXPECT_EQ(kind_of(answer.wait_blocking().value()), "update-required");
  EXPECT_EQ(chat_.request_count(), 0u);
}

TEST_F(ServeShellPage, RetryRouteWaitsAtMostItsBound) {
  core_ = update::make_update_core("0.2.2", true);
  auto answer = start("/retry/c/1");
  clock_.wait_for_sleepers(1);
  // Five seconds on the manual clock end the wait without real delay. No check has reported a
  // required update by then, so the route goes on to the chat site.
  clock_.advance(5s);
  EXPECT_EQ(kind_of(answer.wait_blocking().value()), "hand-over " + chat_.base_url() + "/c/1");
}

TEST(ShowUpdateRequiredPage, EveryCallIsAFreshAddress) {
  // Both calls share this core, and the number in the address goes from 1 to 2 between them.
  auto core = update::make_update_core("0.2.2", false);
  std::vector<std::string> seen;
  show_update_required_page(*core, [&](std::string address) { seen.push_back(std::move(address)); });
  show_update_required_page(*core, [&](std::string address) { seen.push_back(std::move(address)); });
  EXPECT_EQ(seen, (std::vector<std::string>{"orvesta-offline://localhost/update-required?s=1",
                                            "orvesta-offline://localhost/update-required?s=2"}));
}

}  // namespace
}  // namespace orv::pages
