// Browser calls: the value limits checked before anything waits, the log's
// details, the state checks and the lock, and on real Chromium the tab's
// reuse, the person's take-over, the time limit and a dropped call.
#include "local-providers/cdp/calls/browser_calls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "local-providers/cdp/actions/browser_actions.hpp"
#include "tests/cdp/support/fixture_pages.hpp"
#include "tests/cdp/support/fixture_resolver.hpp"
#include "tests/cdp/support/test_browser.hpp"

namespace orv::browser {
namespace {

using namespace std::chrono_literals;
using boost::json::object;
using boost::json::value;
using Kind = EngineErrorKind;
using relay::BrowserCall;

// Each row pairs a call with the one refusal text it must get, or with nothing when it must pass.
// The rows sit on both sides of a limit, such as a selector of 1024 bytes accepted and 1025
// refused.
TEST(BrowserCallLimits, FirstBrokenLimitAnswers) {
  const std::string s1024(1024, 's');
  const std::string s1025(1025, 's');
  struct Case {
    BrowserCall call;
    std::optional<std::string_view> refused;
  };
  // The order of the checks shows in rows that break two limits at once: an empty selector with a
  // text of 4097 is answered for the selector, and so is an empty selector with a read size of 0.
  // A selector that is absent is accepted, while one that is present but empty is not.
  const std::vector<Case> cases = {
      {BrowserCall{relay::NavigateInput{"https://example.com/"}}, {}},
      {BrowserCall{relay::NavigateInput{"http://localhost:8080/"}}, cdp::kNotPublicPage},
      {BrowserCall{relay::NavigateInput{"https://u:p@example.com/"}}, cdp::kNotPublicPage},
      {BrowserCall{relay::SelectorInput{""}}, kSelectorLength},
      {BrowserCall{relay::SelectorInput{s1024}}, {}},
      {BrowserCall{relay::SelectorInput{s1025}}, kSelectorLength},
      {BrowserCall{relay::TypeInput{"#f", "", true}}, {}},
      {BrowserCall{relay::TypeInput{"#f", std::string(4096, 't'), false}}, {}},
      {BrowserCall{relay::TypeInput{"#f", std::string(4097, 't'), false}}, kTextLength},
      {BrowserCall{relay::TypeInput{"", std::string(4097, 't'), false}}, kSelectorLength},
      {BrowserCall{relay::ScrollInput{relay::ScrollDirection::Up, 0}}, kScrollRange},
      {BrowserCall{relay::ScrollInput{relay::ScrollDirection::Up, 1}}, {}},
      {BrowserCall{relay::ScrollInput{relay::ScrollDirection::Down, 10000}}, {}},
      {BrowserCall{relay::ScrollInput{relay::ScrollDirection::Down, 10001}}, kScrollRange},
      {BrowserCall{relay::EmptyInput{}}, {}},
      {BrowserCall{relay::ReadInput{std::nullopt, 131072}}, {}},
      {BrowserCall{relay::ReadInput{std::nullopt, 131073}}, kReadRange},
      {BrowserCall{relay::ReadInput{std::nullopt, 0}}, kReadRange},
      {BrowserCall{relay::ReadInput{"", 0}}, kSelectorLength},
      {BrowserCall{relay::ReadInput{s1024, 1}}, {}},
      {BrowserCall{relay::WaitInput{std::nullopt, 0}}, kWaitRange},
      {BrowserCall{relay::WaitInput{std::nullopt, 10000}}, {}},
      {BrowserCall{relay::WaitInput{"#x", 10001}}, kWaitRange},
      {BrowserCall{relay::WaitInput{s1025, 10}}, kSelectorLength},
  };
  for (const auto& c : cases) {
    auto checked = check_call_limits(c.call);
    const std::string name(relay::browser_tool_name(c.call.tool()));
    if (c.refused) {
      ASSERT_FALSE(checked) << name;
      // The whole error is compared, so a right message under another kind still fails.
      EXPECT_EQ(checked.error(), new_engine_error(Kind::InvalidRequest, *c.refused)) << name;
    } else {
      EXPECT_TRUE(checked) << name << ": " << checked.error();
    }
  }
}

TEST(BrowserCallLog, Details) {
  const std::pair<BrowserCall, std::string> cases[] = {
      {BrowserCall{relay::NavigateInput{"https://Shop.Example.com:8443/a?b"}}, "shop.example.com"},
      {BrowserCall{relay::NavigateInput{"not a url"}}, ""},
      {BrowserCall{relay::SelectorInput{"#buy"}}, "#buy"},
      {BrowserCall{relay::TypeInput{"#q", "h\u00e9llo", false}}, "#q (5 симв.)"},
      {BrowserCall{relay::ScrollInput{relay::ScrollDirection::Up, 600}}, "600 px"},
      {BrowserCall{relay::EmptyInput{}}, ""},
      {BrowserCall{relay::ReadInput{std::nullopt, 10}}, ""},
      {BrowserCall{relay::WaitInput{"#late", 10}}, "#late"},
  };
  for (const auto& [call, detail] : cases) EXPECT_EQ(call_log_detail(call), detail);
}

// The type must be exactly "page", case included, and the id must be a JSON string. A numeric id,
// a missing type or an element that is not an object gives no id instead of an exception.
TEST(PageTargets, OnlyPagesWithATextId) {
  const std::pair<value, std::optional<std::string>> cases[] = {
      {object{{"type", "page"}, {"targetId", "T1"}}, "T1"},
      {object{{"type", "iframe"}, {"targetId", "T2"}}, std::nullopt},
      {object{{"type", "service_worker"}, {"targetId", "T3"}}, std::nullopt},
      {object{{"type", "page"}, {"targetId", 4}}, std::nullopt},
      {object{{"type", "Page"}, {"targetId", "T5"}}, std::nullopt},
      {object{{"targetId", "T6"}}, std::nullopt},
      {value("page"), std::nullopt},
  };
  for (const auto& [element, id] : cases) EXPECT_EQ(page_target_id(element), id) << element;
}

// A browser handle with no Chrome behind it.
class ClosedBrowser : public ::testing::Test {
 protected:
  // Runs the call on the runtime and blocks the test thread until it ends. The outer optional is
  // empty for a dropped call and the inner Result holds the answer or the error, which is why the
  // tests check both layers before reading either.
  std::optional<Result<relay::BrowserResult>> call(const BrowserCall& c, const CallLimits& limits = {}) {
    return runtime.spawn(execute_browser_call(browser, c, limits)).wait_blocking().value();
  }
  rt::Runtime runtime;
  std::shared_ptr<LocalBrowser> browser = std::make_shared<LocalBrowser>(cdp::test::fixture_resolver());
};

TEST_F(ClosedBrowser, RefusalsBeforeTheActionChangeNothing) {
  const BrowserCall screenshot{relay::EmptyInput{}};
  auto closed = call(screenshot);
  // The optional must hold an answer and that answer must be an error; testing only the second
  // would dereference an empty optional.
  ASSERT_TRUE(closed && !*closed);
  EXPECT_EQ(closed->error(), new_engine_error(Kind::ToolDenied, "the local browser is not open"));

  // While another call holds the lock, a broken limit is answered at once
  // and a valid call waits its bound.
  auto held = browser->action_lock.try_lock();
  ASSERT_TRUE(held);
  // The default lock wait applies here, yet the answer is about the selector, neither busy nor
  // "not open". The limits therefore come before both the lock and the state check.
  auto empty = call(BrowserCall{relay::SelectorInput{""}});
  ASSERT_TRUE(empty && !*empty);
  EXPECT_EQ(empty->error(), new_engine_error(Kind::InvalidRequest, kSelectorLength));
  CallLimits short_wait;
  // Shortens the wait so that the test meets the bound quickly. The browser is still not open, but
  // the answer is busy, so the lock is waited for before the state is judged.
  short_wait.lock_wait = 50ms;
  auto busy = call(screenshot, short_wait);
  ASSERT_TRUE(busy && !*busy);
  EXPECT_EQ(busy->error(), new_engine_error(Kind::Unavailable, kBrowserBusy));

  // None of the three refusals may leave a trace: a log entry belongs to a call that reached its
  // action.
  const BrowserState state = browser_state_snapshot(*browser);
  EXPECT_FALSE(state.acting);
  EXPECT_TRUE(state.log.empty());
}

// A started local browser on real Chromium and the fixture site.
class RunningBrowser : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running at all, so the tests below can rely on a
  // started browser and a served site.
  void SetUp() override {
    if (!chrome.started()) GTEST_SKIP() << "Debian's chromium is not installed";
    cdp::test::serve_fixture_site(site);
  }
  // The host name matters: the fixture resolver gives it a public address, which the page guard
  // accepts, while the browser maps it to loopback. A plain loopback address would be refused.
  std::string site_url(std::string_view path = "/") const {
    return "http://shop.fixture-host.com:" + std::to_string(site.port()) + std::string(path);
  }
  std::optional<Result<relay::BrowserResult>> call(const BrowserCall& c, const CallLimits& limits = {}) {
    return runtime.spawn(execute_browser_call(chrome.browser, c, limits)).wait_blocking().value();
  }
  // Starts a call without waiting, so that a test can interrupt or abort it midway. The call and
  // its limits are taken by value and moved into the task, because the caller's temporaries are
  // gone before it finishes; the fixture itself must outlive the task.
  rt::TaskHandle<std::optional<Result<relay::BrowserResult>>> start(BrowserCall c, CallLimits limits = {}) {
    return runtime.spawn([this, c = std::move(c), limits = std::move(limits)]()
                             -> boost::asio::awaitable<std::optional<Result<relay::BrowserResult>>> {
      co_return co_await execute_browser_call(chrome.browser, c, limits);
    });
  }
  // Waits (bounded for safety) until the running tool shows in the state.
  bool wait_acting(std::string_view tool) {
    // Polls every 2 ms and gives up after 20 s with false. Tests wait here before they interfere,
    // so that the call is already in its action and not still queueing for the lock.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (browser_state_snapshot(*chrome.browser).acting == std::optional<std::string>(tool)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Gives a copy of the tab the session remembers. No session and a session without a tab both
  // come back empty.
  std::optional<AttachedPage> remembered() {
    auto session = chrome.session();
    return session ? session->page : std::nullopt;
  }

  // The order of the members matters: the browser is built from the runtime, so the runtime must
  // be constructed first and destroyed after it.
  rt::Runtime runtime;
  cdp::test::TestBrowser chrome{runtime};
  orv::test::LoopbackServer site;
};

TEST_F(RunningBrowser, CallsShareOneRememberedTab) {
  auto opened = call(BrowserCall{relay::NavigateInput{site_url()}});
  ASSERT_TRUE(opened && *opened) << (opened ? opened->error().debug() : "dropped");
  EXPECT_EQ((*opened)->title, "Fixture page");
  const auto first = remembered();
  ASSERT_TRUE(first);

  auto read = call(BrowserCall{relay::ReadInput{"#ten", 10}});
  ASSERT_TRUE(read && *read);
  // The element holds nine digits and a two-byte character, 11 bytes in all. A limit of 10 would
  // split that character, so the text is cut back to 9 bytes.
  EXPECT_EQ((*read)->text, "123456789");
  EXPECT_EQ(remembered()->session_id, first->session_id) << "the tab is reused without a new attach";

  // The person closes that tab: the next call opens a blank one and attaches.
  object close;
  close["targetId"] = first->target_id;
  ASSERT_TRUE(chrome.command("Target.closeTarget", close));
  // (A person's next step comes after the tab is gone; Chrome answers the
  // close before it has let go of the tab.)
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto listed = chrome.command("Target.getTargets", object());
    ASSERT_TRUE(listed);
    // The id is searched for in the serialized list, which avoids walking the reply's structure;
    // once it no longer occurs, the tab is gone.
    if (boost::json::serialize(*listed).find(first->target_id) == std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  auto blank = call(BrowserCall{relay::ReadInput{std::nullopt, 100}});
  ASSERT_TRUE(blank && *blank) << (blank ? blank->error().debug() : "dropped");
  EXPECT_EQ((*blank)->url, "about:blank");
  ASSERT_TRUE(remembered());
  EXPECT_NE(remembered()->target_id, first->target_id);

  const BrowserState state = browser_state_snapshot(*chrome.browser);
  EXPECT_FALSE(state.acting);
  // Three entries for the navigation and the two reads, oldest first. The close and list commands
  // went straight to Chrome and are not logged.
  ASSERT_EQ(state.log.size(), 3u);
  EXPECT_EQ(state.log[0], (BrowserLogEntry{"browser_navigate", "shop.fixture-host.com", true}));
  EXPECT_EQ(state.log[1], (BrowserLogEntry{"browser_read_dom", "#ten", true}));
  // The first 31 characters end just after the comma that follows "acting":null, so the check does
  // not depend on the log behind it.
  EXPECT_EQ(serialize_browser_state(state).substr(0, 31), R"({"state":"ready","acting":null,)");
}

TEST_F(RunningBrowser, ATakeOverStopsTheRunningCallAndRefusesTheNext) {
  auto opened = call(BrowserCall{relay::NavigateInput{site_url()}});
  ASSERT_TRUE(opened && *opened);
  // No element matches "#never" and 10000 is the longest wait allowed, so the call is still
  // running when the take-over arrives.
  auto waiting = start(BrowserCall{relay::WaitInput{"#never", 10000}});
  ASSERT_TRUE(wait_acting("browser_wait"));
  // What "take_over" does: the state first, then the interrupt.
  ASSERT_TRUE(set_browser_state(*chrome.browser, BrowserStatus::TakenOver));
  // With the state already changed, a call that gets its turn as the interrupted one ends finds
  // the browser taken over and cannot start acting.
  raise_interrupts(*chrome.browser);
  auto stopped = waiting.wait_blocking();
  // This handle is not unwrapped by a helper, so there are three layers: the task's outcome, the
  // optional for a dropped call, and the Result.
  ASSERT_TRUE(stopped && *stopped && !**stopped);
  EXPECT_EQ((*stopped)->error(), new_engine_error(Kind::ToolDenied, kPersonStopped));

  auto refused = call(BrowserCall{relay::EmptyInput{}});
  ASSERT_TRUE(refused && !*refused);
  // The text differs from the interrupted call's: one was stopped midway, this one was never
  // begun.
  EXPECT_EQ(refused->error(), new_engine_error(Kind::ToolDenied, kTakenOver));
  BrowserState state = browser_state_snapshot(*chrome.browser);
  EXPECT_FALSE(state.acting);
  // The navigation and the stopped wait are the two entries; the stopped one had begun, so it is
  // logged as failed.
  ASSERT_EQ(state.log.size(), 2u) << "a refused call logs nothing";
  EXPECT_EQ(state.log.back(), (BrowserLogEntry{"browser_wait", "#never", false}));

  // Handed back, the assistant may go on.
  ASSERT_TRUE(set_browser_state(*chrome.browser, BrowserStatus::Ready));
  auto again = call(BrowserCall{relay::EmptyInput{}});
  ASSERT_TRUE(again && *again) << (again ? again->error().debug() : "dropped");
  EXPECT_TRUE((*again)->image_jpeg);
}

TEST_F(RunningBrowser, TheTimeLimitAndADroppedCall) {
  CallLimits limits;
  // Far below the 5000 ms the call itself asks for, so the action limit must end it first.
  limits.action = 300ms;
  auto slow = call(BrowserCall{relay::WaitInput{"#never", 5000}}, limits);
  ASSERT_TRUE(slow && !*slow);
  EXPECT_EQ(slow->error(), new_engine_error(Kind::Unavailable, kActionTooLong));
  EXPECT_EQ(browser_state_snapshot(*chrome.browser).log.back(), (BrowserLogEntry{"browser_wait", "#never", false}));

  // A cancelled request drops its task: acting is cleared, nothing is
  // logged, and the locks are free for the next call.
  auto dropped = start(BrowserCall{relay::WaitInput{std::nullopt, 10000}});
  ASSERT_TRUE(wait_acting("browser_wait"));
  // Waiting on the handle after the abort makes sure the task has ended before the state is read.
  dropped.abort();
  (void)dropped.wait_blocking();
  BrowserState state = browser_state_snapshot(*chrome.browser);
  EXPECT_FALSE(state.acting);
  // The one entry is the earlier wait that ran out of time.
  EXPECT_EQ(state.log.size(), 1u);
  CallLimits short_wait;
  // If the dropped call still held the lock, this one would answer busy after 2 s.
  short_wait.lock_wait = 2s;
  auto next = call(BrowserCall{relay::ScrollInput{relay::ScrollDirection::Down, 10}}, short_wait);
  ASSERT_TRUE(next && *next) << (next ? next->error().debug() : "dropped");
}

TEST_F(RunningBrowser, TheLogKeepsTheLastTwenty) {
  // Each scroll has its own distance, so the details "1 px" to "20 px" show which entries survive.
  for (std::uint32_t pixels = 1; pixels <= 20; ++pixels) {
    auto scrolled = call(BrowserCall{relay::ScrollInput{relay::ScrollDirection::Down, pixels}});
    ASSERT_TRUE(scrolled && *scrolled);
  }
  // The 21st: a click on a selector of 100 characters, which matches nothing.
  const std::string selector = "#" + std::string(99, 'k');
  auto clicked = call(BrowserCall{relay::SelectorInput{selector}});
  ASSERT_TRUE(clicked && !*clicked);
  const BrowserState state = browser_state_snapshot(*chrome.browser);
  ASSERT_EQ(state.log.size(), 20u);
  // The 21st entry pushed out the oldest, "1 px".
  EXPECT_EQ(state.log.front().detail, "2 px");
  // A long detail is cut to 80 characters, here the "#" and 79 of the 99 letters. The failed click
  // is still logged.
  EXPECT_EQ(state.log.back(), (BrowserLogEntry{"browser_click", selector.substr(0, 80), false}));
}

}  // namespace
}  // namespace orv::browser
