// Browser calls end to end: the fake Chat service seals a request, the relay
// opens it and hands it to the local browser on real Chromium, and the
// service opens the answer.
#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "local-providers/cdp/calls/browser_calls.hpp"
#include "local-providers/core/base64.hpp"
#include "tests/cdp/support/fixture_pages.hpp"
#include "tests/cdp/support/test_browser.hpp"
#include "tests/relay/session/loop_fixture.hpp"

namespace orv::relay {
namespace {

using namespace testing;
using Kind = RelayEvent::Kind;
using boost::json::object;

// Builds the command that makes the fake service send one tool request. The name comes back in the
// answer event, which is how a test finds the reply to its own request.
object request(std::string name, std::string tool, object input) {
  return object{{"cmd", "request"}, {"name", name}, {"body", object{{"tool", tool}, {"input", input}}}};
}

// The requests run one after another on the same tab: the read depends on the page the first
// navigation opened, so their order cannot be changed freely.
TEST(RelayBrowserCalls, TheServiceDrivesTheLocalBrowser) {
  if (!fake_service_installed()) GTEST_SKIP() << "the fake service is not installed (npm ci)";
  FakeService service;
  RelayHarness relay(service.base_url());
  // The browser shares the relay's runtime, so the relay has to be declared before it and outlive
  // it.
  cdp::test::TestBrowser chrome(relay.runtime);
  if (!chrome.started()) GTEST_SKIP() << "Debian's chromium is not installed";
  orv::test::LoopbackServer site;
  cdp::test::serve_fixture_site(site);
  const std::string page = "http://shop.fixture-host.com:" + std::to_string(site.port());

  // The browser is put in place before the relay starts, so it is there for the first request that
  // arrives.
  relay.core.local_browser = browser::make_relay_browser(relay.runtime, chrome.browser);
  RelayOptions options;
  options.timings = scaled_timings();
  relay.start(options);
  ASSERT_TRUE(relay.pair());
  ASSERT_TRUE(relay.wait(Kind::Connected));

  // Waits for the final answer of that name, passing over other events. If none comes the body is
  // null, so the comparison fails with a readable value.
  auto body_of = [&](const std::string& name) -> boost::json::value {
    auto answer = service.wait([name](const object& e) {
      return is_event(e, "answer") && text_of(e, "name") == name && e.at("final").as_bool();
    });
    return answer ? answer->at("body") : boost::json::value(nullptr);
  };

  service.command(request("nav", "browser_navigate", object{{"url", page + "/"}}));
  EXPECT_EQ(boost::json::serialize(body_of("nav")),
            R"({"browser":{"result":{"url":")" + page + R"(/","title":"Fixture page"}}})");

  // The tenth byte would be half of a two-byte character, so nine digits return and "truncated"
  // tells the service that text was left out.
  service.command(request("read", "browser_read_dom", object{{"selector", "#ten"}, {"max_bytes", 10}}));
  EXPECT_EQ(boost::json::serialize(body_of("read")),
            R"({"browser":{"result":{"url":")" + page +
                R"(/","title":"Fixture page","text":"123456789","truncated":true}}})");

  service.command(request("shot", "browser_screenshot", object{}));
  const auto shot = body_of("shot");
  const auto* image = json::find_path(shot, {"browser", "result", "image_jpeg"});
  ASSERT_TRUE(image != nullptr && image->is_string()) << shot;
  auto jpeg = base64_decode(image->as_string());
  ASSERT_TRUE(jpeg && jpeg->size() > 2);
  // 0xFF 0xD8 is the marker that opens every JPEG file, enough to tell an image from other bytes.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);

  service.command(request("redirect", "browser_navigate", object{{"url", page + "/redirect"}}));
  EXPECT_EQ(boost::json::serialize(body_of("redirect")),
            R"({"error":{"code":"tool_denied","message":"the page is not a public http or https page"}})");

  // A broken limit reaches the service as an error body with its own code, distinct from the
  // "tool_denied" of the guard.
  service.command(request("empty", "browser_click", object{{"selector", ""}}));
  EXPECT_EQ(boost::json::serialize(body_of("empty")),
            R"({"error":{"code":"invalid_request","message":"the selector is empty or longer than 1024 bytes"}})");

  // Neither refusal may leave the browser marked as acting or change its state.
  EXPECT_EQ(browser::serialize_browser_state(browser::browser_state_snapshot(*chrome.browser)).substr(0, 31),
            R"({"state":"ready","acting":null,)");
  EXPECT_TRUE(service.violations().empty()) << boost::json::serialize(boost::json::value_from(service.violations()));
}

}  // namespace
}  // namespace orv::relay
