/*
 * Checks the browser state as plain data, in its JSON form and its bounded log, and then the
 * operations that publish it to subscribers through a watch. No browser process is started; where
 * a session is needed, a default CdpSession is put into the field by hand. Publishing raises the
 * version that subscribers see, while taking a snapshot leaves it alone.
 */
#include "local-providers/cdp/browser/local_browser.hpp"

#include <gtest/gtest.h>

namespace orv::browser {
namespace {

TEST(BrowserState, JsonForm) {
  BrowserState s;
  EXPECT_EQ(serialize_browser_state(s), R"({"state":"off","acting":null,"log":[]})");
  s.state = BrowserStatus::Ready;
  EXPECT_EQ(serialize_browser_state(s), R"({"state":"ready","acting":null,"log":[]})");
  s.state = BrowserStatus::TakenOver;
  s.acting = "browser_click";
  // The quotes in the detail must come out escaped, and an empty detail stays an empty string
  // rather than null.
  s.log = {{"browser_navigate", "https://example.com/\"q\"", true}, {"browser_type", "", false}};
  EXPECT_EQ(serialize_browser_state(s),
            R"({"state":"taken_over","acting":"browser_click","log":[)"
            R"({"tool":"browser_navigate","detail":"https://example.com/\"q\"","ok":true},)"
            R"({"tool":"browser_type","detail":"","ok":false}]})");
  s = {};
  s.state = BrowserStatus::Starting;
  EXPECT_EQ(serialize_browser_state(s), R"({"state":"starting","acting":null,"log":[]})");
}

TEST(BrowserState, LogKeepsTheLastTwentyAndEightyCharactersOfDetail) {
  BrowserState s;
  // Entries "0" to "20" make 21, one more than the log holds, so the oldest goes and "1" is in
  // front.
  for (int i = 0; i < 21; ++i) append_browser_log(s, {"browser_click", std::to_string(i), true});
  ASSERT_EQ(s.log.size(), 20u);
  EXPECT_EQ(s.log.front().detail, "1");
  EXPECT_EQ(s.log.back().detail, "20");
  std::string long_detail;
  for (int i = 0; i < 100; ++i) long_detail += "я";  // two bytes each
  append_browser_log(s, {"browser_type", long_detail, true});
  // The cut counts characters, not bytes: 80 of the 100 letters remain, which is 160 of 200 bytes.
  EXPECT_EQ(s.log.back().detail, long_detail.substr(0, 160));
}

TEST(BrowserState, OperationsOnTheWatch) {
  LocalBrowser browser({});
  auto rx = browser.state.subscribe();
  browser.state.send_modify([](BrowserState& s) {
    s.state = BrowserStatus::Ready;
    s.acting = "browser_wait";
    s.log.push_back({"browser_wait", "x", true});
  });
  // Publishing the same state still wakes every waiter.
  const auto before = rx.version();
  publish_browser_state(browser, BrowserStatus::Ready);
  EXPECT_EQ(rx.version(), before + 1);
  // Publishing Ready leaves the running tool in place; publishing Off below clears it.
  EXPECT_EQ(browser_state_snapshot(browser).acting, "browser_wait");
  publish_browser_state(browser, BrowserStatus::Off);
  auto off = browser_state_snapshot(browser);
  EXPECT_EQ(off.acting, std::nullopt);
  EXPECT_EQ(off.log.size(), 1u);  // the log survives off
  begin_starting(browser);
  // A new start begins with an empty log, unlike Off, which keeps it.
  EXPECT_EQ(browser_state_snapshot(browser), (BrowserState{BrowserStatus::Starting, {}, {}}));
  EXPECT_TRUE(rx.has_changed());  // a snapshot marks nothing seen
}

TEST(BrowserState, SetStateWithoutASessionFailsAndPublishesNothing) {
  LocalBrowser browser({});
  const auto before = browser.state.version();
  auto r = set_browser_state(browser, BrowserStatus::TakenOver);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), command_error(EngineErrorKind::ToolDenied, "the local browser is not open"));
  // A refused change must not wake subscribers, so the version stays as it was.
  EXPECT_EQ(browser.state.version(), before);
  browser.session = std::make_shared<CdpSession>();
  auto ok = set_browser_state(browser, BrowserStatus::TakenOver);
  ASSERT_TRUE(ok.has_value());
  // The caller gets the very session that was open when the state changed.
  EXPECT_EQ(*ok, browser.session);
  EXPECT_EQ(browser_state_snapshot(browser).state, BrowserStatus::TakenOver);
}

}  // namespace
}  // namespace orv::browser
