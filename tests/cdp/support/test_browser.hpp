// A local browser on Debian's Chromium for the tests: the handle with the
// fixture resolver, started headless over the pipe by the browser's own start, with
// every *.fixture-host.com name mapped to loopback inside the browser, and
// stopped at the end.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "local-providers/cdp/browser/browser_lifecycle.hpp"
#include "local-providers/cdp/browser/local_browser.hpp"
#include "local-providers/cdp/launch/chrome_launch.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "tests/cdp/support/fixture_resolver.hpp"

namespace orv::cdp::test {

class TestBrowser {
 public:
  explicit TestBrowser(rt::Runtime& runtime)
      : runtime_(runtime), browser(std::make_shared<browser::LocalBrowser>(fixture_resolver())) {
    options_.launch.search.search_path = "/usr/bin";
    if (!find_chrome(options_.launch.search)) return;
    char pattern[] = "/tmp/bcalls-profiles-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    options_.launch.profile_root = root_;
    options_.launch.as_root = ::geteuid() == 0;
    options_.launch.environment = current_environment();
    options_.launch.extra_arguments = {"--headless=new",
                                       "--disable-gpu",
                                       "--disable-background-networking",
                                       "--disable-component-update",
                                       "--window-size=1000,800",
                                       "--host-resolver-rules=MAP *.fixture-host.com 127.0.0.1"};
    options_.shutdown.own_exit = std::chrono::milliseconds(100);
    // The fixture names reach loopback through the browser's own resolver
    // rules; the page proxy (tested on its own) would connect to the public
    // address the guard's fixture lookup answers.
    options_.proxy = false;
    auto started = runtime_.spawn(browser::start_local_browser(browser, options_)).wait_blocking();
    started_ = started && started->has_value();
  }
  ~TestBrowser() {
    (void)runtime_.spawn(browser::stop_local_browser(browser, options_.shutdown)).wait_blocking();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  TestBrowser(const TestBrowser&) = delete;
  TestBrowser& operator=(const TestBrowser&) = delete;

  bool started() const noexcept { return started_; }
  std::shared_ptr<browser::CdpSession> session() const { return browser::current_session(*browser); }

  // One DevTools command from a plain thread.
  Result<boost::json::value> command(std::string method, boost::json::object params,
                                     std::optional<std::string> page_session = {}) {
    auto current = session();
    if (!current) return fail(EngineErrorKind::Unavailable, "no session");
    return runtime_
        .spawn([current, method = std::move(method), params = std::move(params),
                page_session = std::move(page_session)]() -> boost::asio::awaitable<Result<boost::json::value>> {
          auto sending = browser::send_cdp_command(*current, method, boost::json::value(params), page_session);
          co_return co_await std::move(sending);
        })
        .wait_blocking()
        .value();
  }

  // A new tab on about:blank, attached in flat mode: its target and session ids.
  Result<std::pair<std::string, std::string>> open_page() {
    boost::json::object made_params;
    made_params["url"] = "about:blank";
    auto made = command("Target.createTarget", std::move(made_params));
    if (!made) return std::unexpected(made.error());
    std::string target(made->at("targetId").as_string());
    boost::json::object attach_params;
    attach_params["targetId"] = target;
    attach_params["flatten"] = true;
    auto attached = command("Target.attachToTarget", std::move(attach_params));
    if (!attached) return std::unexpected(attached.error());
    return std::pair{target, std::string(attached->at("sessionId").as_string())};
  }

  // The page's own value of `expression` in the tab of `page_session`.
  boost::json::value page_value(const std::string& expression, const std::string& page_session) {
    boost::json::object params;
    params["expression"] = expression;
    params["returnByValue"] = true;
    auto answer = command("Runtime.evaluate", std::move(params), page_session);
    if (!answer) return nullptr;
    const auto* result = answer->as_object().if_contains("result");
    const auto* v = result != nullptr && result->is_object() ? result->as_object().if_contains("value") : nullptr;
    return v != nullptr ? *v : boost::json::value(nullptr);
  }

 private:
  rt::Runtime& runtime_;
  browser::StartOptions options_;
  std::filesystem::path root_;
  bool started_ = false;

 public:
  std::shared_ptr<browser::LocalBrowser> browser;
};

}  // namespace orv::cdp::test
