// A local browser's life: its start (after the person agreed), the watcher
// of Chrome's own exit, its shutdown, and the stop that the page, the page
// load and a start overtaken by a stop use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "local-providers/cdp/browser/local_browser.hpp"
#include "local-providers/cdp/launch/chrome_launch.hpp"
#include "local-providers/core/error.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv::browser {

struct ShutdownBounds {
  // How long Chrome may take to end by itself, then after its group was killed.
  rt::Duration own_exit = std::chrono::seconds(3);
  rt::Duration after_kill = std::chrono::seconds(2);
  // The profile folder's removal: attempts and the pause between them.
  int removal_attempts = 5;
  rt::Duration removal_pause = std::chrono::milliseconds(200);
};

inline constexpr std::string_view kBrowserUnavailable = "the local browser is unavailable";
inline constexpr std::string_view kBrowserNotOpen = "the local browser is not open";
inline constexpr std::string_view kAlreadyStarting = "the local browser is already starting";
inline constexpr std::string_view kStoppedWhileStarting = "the local browser was stopped while it started";

// Ends the session's Chrome and removes its profile folder; never fails.
// Waits for Chrome's own end first (sending it nothing), then kills its
// process group. The group is killed in any case, so no child of Chrome
// outlives it and its main process is reaped only after the kill.
boost::asio::awaitable<void> shut_down_chrome(CdpSession& session, ShutdownBounds bounds = {});

// The task that watches one Chrome: when it ends and its session is still
// the current one (generation G), the session is taken out, `interrupts`
// raised, the profile removed and `off` published.
boost::asio::awaitable<void> watch_chrome_exit(std::weak_ptr<LocalBrowser> browser, process::UniqueFd exit_fd,
                                               rt::WatchSender<bool> exited, std::uint64_t generation,
                                               ShutdownBounds bounds = {});

// Ends the local browser if one runs (generation raised, `interrupts` raised,
// Chrome shut down, then `off` published); never fails.
boost::asio::awaitable<void> stop_local_browser(std::shared_ptr<LocalBrowser> browser, ShutdownBounds bounds = {});

struct StartOptions {
  cdp::LaunchOptions launch;
  ShutdownBounds shutdown;
  // Chrome's network goes through the session's proxy (see page_proxy.hpp);
  // tests of the launch alone may go without.
  bool proxy = true;
  cdp::ProxyOptions proxy_options;
};

// A start after the person agreed: takes `starting` (unavailable "the local
// browser is already starting" while another start holds it; with a session
// already there nothing is started), publishes `starting`, launches Chrome,
// and installs the session and publishes `ready` unless a stop came in
// between (then its own Chrome is shut down and the answer is tool_denied
// "the local browser was stopped while it started"). A failed launch
// publishes `off` and gives the launch's error.
boost::asio::awaitable<Result<void>> start_local_browser(std::shared_ptr<LocalBrowser> browser, StartOptions options);

// The stale-profile sweep of `root`, once per process, on a blocking thread.
void sweep_profiles_once(rt::Runtime& runtime, std::filesystem::path root);

}  // namespace orv::browser
