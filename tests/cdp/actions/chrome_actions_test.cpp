// The actions in real Chromium on the loopback fixture site.
#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "local-providers/cdp/actions/browser_actions.hpp"
#include "local-providers/cdp/calls/browser_calls.hpp"
#include "local-providers/core/base64.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "tests/cdp/support/fixture_pages.hpp"
#include "tests/cdp/support/test_browser.hpp"

namespace orv::cdp {
namespace {

using boost::json::object;
using boost::json::value;
using Kind = EngineErrorKind;
using relay::BrowserCall;

// The runtime, browser and fixture server are shared by the whole suite, while SetUp gives each
// test a tab of its own, named by session_. Calls within one test therefore build on each other
// through the state of that tab, and a test that needs a fixture page must navigate first.
class ChromeActions : public ::testing::Test {
 protected:
  // The browser is built on the runtime, so the runtime has to exist first. The server gets its
  // pages before any test asks for one.
  static void SetUpTestSuite() {
    runtime_ = new rt::Runtime();
    chrome_ = new test::TestBrowser(*runtime_);
    site_ = new orv::test::LoopbackServer();
    test::serve_fixture_site(*site_);
  }
  // The reverse dependency decides the order here: the browser goes before the runtime it was
  // built on.
  static void TearDownTestSuite() {
    delete chrome_;
    delete site_;
    delete runtime_;
    chrome_ = nullptr;
    site_ = nullptr;
    runtime_ = nullptr;
  }
  void SetUp() override {
    // The skip happens per test and before a page is opened, so a machine without the browser
    // reports skipped tests instead of failed ones.
    if (!chrome_->started()) GTEST_SKIP() << "Debian's chromium is not installed";
    auto page = chrome_->open_page();
    ASSERT_TRUE(page) << page.error();
    session_ = page->second;
  }

  // The port is known only at run time, so addresses are built here both for navigating and for
  // comparing. site("/done?q=hello+world") is also the exact URL expected after the form was sent.
  static std::string site(std::string_view path = "/") {
    return "http://shop.fixture-host.com:" + std::to_string(site_->port()) + std::string(path);
  }

  // Runs one action to its end on the shared runtime while the test thread blocks. The ActionPage
  // is built anew for each call, so nothing carries over between calls except the tab itself and
  // resolver_.
  Result<relay::BrowserResult> act(BrowserCall call, ActionLimits limits = {}) {
    // Held in a local because the commands object is built on *session and is used until the
    // action has finished.
    auto session = chrome_->session();
    browser::SessionCommands commands(*session);
    ActionPage page{commands, session_, resolver_, rt::real_clock(), limits, {}};
    // The coroutine captures locals by reference, which is valid only because wait_blocking()
    // keeps this frame alive until the task ends. value() throws if the task ended without a
    // result, so that case fails the test too.
    return runtime_
        ->spawn([&]() -> boost::asio::awaitable<Result<relay::BrowserResult>> {
          co_return co_await perform_browser_action(page, call);
        })
        .wait_blocking()
        .value();
  }
  // Evaluates directly through the test browser and not through perform_browser_action, so a test
  // can inspect a tab in which the actions themselves are refused.
  value page_value(const std::string& expression) { return chrome_->page_value(expression, session_); }
  void open_site(std::string_view path = "/") {
    auto opened = act(BrowserCall{relay::NavigateInput{site(path)}});
    ASSERT_TRUE(opened) << opened.error();
  }

  static rt::Runtime* runtime_;
  static test::TestBrowser* chrome_;
  static orv::test::LoopbackServer* site_;
  HostResolver resolver_ = test::fixture_resolver();
  std::string session_;
};

rt::Runtime* ChromeActions::runtime_ = nullptr;
test::TestBrowser* ChromeActions::chrome_ = nullptr;
orv::test::LoopbackServer* ChromeActions::site_ = nullptr;

TEST_F(ChromeActions, NavigateClickTypeAndSubmit) {
  auto opened = act(BrowserCall{relay::NavigateInput{site()}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->url, site());
  EXPECT_EQ(opened->title, "Fixture page");

  auto clicked = act(BrowserCall{relay::SelectorInput{"#press"}});
  ASSERT_TRUE(clicked) << clicked.error();
  // Exactly one: a click delivered twice would show 2 here and "pressed 2" in the button.
  EXPECT_EQ(page_value("window.__clicks"), value(1));
  EXPECT_EQ(page_value("document.getElementById('press').textContent"), value("pressed 1"));

  // The old content is replaced, then Enter submits the form. The answer may
  // still show the page the form was on (its document stays complete until
  // the next one commits); the next tool sees where the form led.
  auto typed = act(BrowserCall{relay::TypeInput{"#query", "hello world", true}});
  ASSERT_TRUE(typed) << typed.error();
  // The request at the server is the proof that Enter submitted the form. Form encoding turns the
  // space of "hello world" into a plus sign.
  ASSERT_TRUE(site_->wait_until([](const orv::test::LoopbackServer& server) {
    for (const auto& r : server.requests()) {
      if (r.target == "/done?q=hello+world") return true;
    }
    return false;
  }));
  // #result is waited for because the answer to the typing may still describe the old page. Only
  // after this wait can the URL and title be compared with those of the new page.
  auto waited = act(BrowserCall{relay::WaitInput{"#result", 5000}});
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ(waited->found, true);
  EXPECT_EQ(waited->url, site("/done?q=hello+world"));
  EXPECT_EQ(waited->title, "Done");
}

TEST_F(ChromeActions, ScrollReadWaitAndScreenshot) {
  open_site();
  auto down = act(BrowserCall{relay::ScrollInput{relay::ScrollDirection::Down, 300}});
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(down->scroll_y, 300.0);
  EXPECT_EQ(down->title, "Fixture page");
  // Scrolling up 1000 from 300 would end at -700; the page stops at its top, so 0 is reported.
  auto up = act(BrowserCall{relay::ScrollInput{relay::ScrollDirection::Up, 1000}});
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->scroll_y, 0.0);

  // The text is nine digits and one two-byte letter, 11 bytes in all. A limit of 10 falls inside
  // the letter, so the whole letter goes and 9 bytes remain.
  auto ten = act(BrowserCall{relay::ReadInput{"#ten", 10}});
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->text, "123456789");
  EXPECT_EQ(ten->truncated, true);
  auto whole = act(BrowserCall{relay::ReadInput{"#ten", 11}});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->text, "123456789\u00e9");
  EXPECT_EQ(whole->truncated, false);
  // Reading a missing element is an error, unlike waiting for one, which answers found = false.
  auto none = act(BrowserCall{relay::ReadInput{"#absent", 100}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), new_engine_error(Kind::InvalidRequest, kNoElement));

  // The element appears 300 ms after the load.
  open_site();
  auto late = act(BrowserCall{relay::WaitInput{"#late", 5000}});
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->found, true);
  // Running out of time is a normal answer, not an error, so the result holds a value and only
  // found tells the outcome.
  auto never = act(BrowserCall{relay::WaitInput{"#never", 150}});
  ASSERT_TRUE(never) << never.error();
  EXPECT_EQ(never->found, false);

  // A call with EmptyInput is the one that answers with a screenshot.
  auto shot = act(BrowserCall{relay::EmptyInput{}});
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_TRUE(shot->image_jpeg);
  auto image = base64_decode(*shot->image_jpeg);
  ASSERT_TRUE(image) << image.error();
  // Guards the two index accesses below against a shorter image.
  ASSERT_GE(image->size(), 2u);
  // FF D8 is the marker that opens every JPEG stream.
  EXPECT_EQ((*image)[0], 0xFF);
  EXPECT_EQ((*image)[1], 0xD8);
}

TEST_F(ChromeActions, ARedirectToLoopbackIsRefusedAfterwards) {
  // The requested name passes the check made before the navigation; only the landing page gives
  // the redirect away. That is why the error is ToolDenied here and InvalidRequest for the direct
  // localhost address further down.
  auto redirected = act(BrowserCall{relay::NavigateInput{site("/redirect")}});
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(), new_engine_error(Kind::ToolDenied, kPageNotPublic));
  // The tab stays where it landed, and every further tool is refused there.
  EXPECT_EQ(page_value("location.hostname"), value("127.0.0.1"));
  auto read = act(BrowserCall{relay::ReadInput{std::nullopt, 100}});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), new_engine_error(Kind::ToolDenied, kPageNotPublic));
  // Loopback and local names are refused before anything is sent.
  auto direct = act(BrowserCall{relay::NavigateInput{"http://localhost:" + std::to_string(site_->port()) + "/"}});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), new_engine_error(Kind::InvalidRequest, kNotPublicPage));
}

TEST_F(ChromeActions, PasswordAndCardFieldsAreLeftAlone) {
  open_site();
  // Puts the focus on a known harmless field. If a refused call below had focused its target
  // first, activeElement would be "secret" or "card" instead of "plain".
  ASSERT_TRUE(act(BrowserCall{relay::TypeInput{"#plain", "x", false}}));
  for (const char* field : {"#secret", "#card"}) {
    auto typed = act(BrowserCall{relay::TypeInput{field, "stolen", false}});
    ASSERT_FALSE(typed) << field;
    EXPECT_EQ(typed.error(), new_engine_error(Kind::ToolDenied, kSensitiveField)) << field;
    EXPECT_EQ(page_value("document.activeElement.id"), value("plain")) << field;
  }
  // The values the page came with are unchanged, so nothing was typed before the refusal either.
  EXPECT_EQ(page_value("document.getElementById('secret').value"), value("hunter2"));
  EXPECT_EQ(page_value("document.getElementById('card').value"), value("4111"));
}

TEST_F(ChromeActions, SelectorsAndTextsNeverRunAsScript) {
  open_site();
  // Pasted into a single-quoted argument, this would close the literal and the call, then run the
  // assignment to window.__p. The four kinds of call that take a selector are each tried with it.
  const std::string breakout = "') || (window.__p=1) || ('";
  const BrowserCall calls[] = {
      BrowserCall{relay::SelectorInput{breakout}},
      BrowserCall{relay::TypeInput{breakout, "x", false}},
      BrowserCall{relay::ReadInput{breakout, 10}},
      BrowserCall{relay::WaitInput{breakout, 10}},
  };
  for (const auto& call : calls) {
    auto result = act(call);
    ASSERT_FALSE(result);
    // As a plain string it is not valid selector syntax, so the lookup throws in the page. The
    // expected error is therefore kScriptFailed and not kNoElement.
    EXPECT_EQ(result.error(), new_engine_error(Kind::InvalidRequest, kScriptFailed));
  }
  // Combines a quote, a backslash, a line separator and a closing script tag. The field must hold
  // precisely this text afterwards, so escaping has to be undone completely by the time it is
  // typed.
  const std::string text = "q\"uote \\ line\u2028sep </script><script>window.__p=1</script>";
  auto typed = act(BrowserCall{relay::TypeInput{"#plain", text, false}});
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(page_value("document.getElementById('plain').value"), value(text));
  // The page was not reloaded since open_site(), so this one check covers all five calls above.
  EXPECT_EQ(page_value("typeof window.__p"), value("undefined"));
}

TEST_F(ChromeActions, ElementsThatCannotBeClicked) {
  open_site();
  auto hidden = act(BrowserCall{relay::SelectorInput{"#nothing"}});
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), new_engine_error(Kind::InvalidRequest, kNotVisible));
  ::testing::internal::CaptureStderr();
  auto invalid = act(BrowserCall{relay::SelectorInput{"##"}});
  // Fetched before the assertions, because a failing ASSERT returns from the test and would leave
  // the capture of stderr running.
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), new_engine_error(Kind::InvalidRequest, kScriptFailed));
  // The page's own exception text goes to stderr, while the caller gets only the fixed
  // kScriptFailed message.
  EXPECT_NE(diagnostics.find("is not a valid selector"), std::string::npos) << diagnostics;
  auto absent = act(BrowserCall{relay::SelectorInput{"#absent"}});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), new_engine_error(Kind::InvalidRequest, kNoElement));
}

// Page scripts cut with slice(), which can end inside a surrogate pair; the
// lone half reaches us as U+FFFD and the byte cut then drops it.
TEST_F(ChromeActions, CutsInsideAnEmojiDoNotBreakTheAnswer) {
  open_site("/emoji");  // title: 1023 letters and an emoji; text: 9 letters and an emoji
  // Ten UTF-16 units are nine letters and half of the emoji. The half becomes the three-byte
  // U+FFFD, 12 bytes in all, and the cut at 10 bytes leaves the nine letters.
  auto info = act(BrowserCall{relay::ReadInput{"#emoji", 10}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->title, std::string(1023, 'a'));
  EXPECT_EQ(info->text, std::string(9, 'b'));
  EXPECT_EQ(info->truncated, true);
  // Nine letters and the four-byte emoji fit 13 bytes exactly, so the emoji stays whole.
  auto whole = act(BrowserCall{relay::ReadInput{"#emoji", 13}});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->text, std::string(9, 'b') + "\U0001F600");
  EXPECT_EQ(whole->truncated, true);
}

TEST_F(ChromeActions, ABlankTabPassesTheGuard) {
  // No navigation came before, so the tab is still the empty one from SetUp. Its address has no
  // host to check, yet reading it must work.
  auto read = act(BrowserCall{relay::ReadInput{std::nullopt, 100}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->url, "about:blank");
  EXPECT_EQ(read->title, "");
  EXPECT_EQ(read->text, "");
}

}  // namespace
}  // namespace orv::cdp
