// Starting the local Chrome: a fresh profile folder, the fixed command line
// and environment, standard streams on /dev/null, a new session (and process
// group) that dies with this process, DevTools over the pipe on descriptors
// 3 and 4, and a first DevTools answer as the sign that Chrome is ready.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "local-providers/cdp/launch/chrome_job.hpp"
#include "local-providers/cdp/launch/chrome_profile.hpp"
#include "local-providers/cdp/launch/chrome_program.hpp"
#include "local-providers/cdp/wire/cdp_wire.hpp"
#include "local-providers/core/error.hpp"
#include "local-providers/process/fd.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv::cdp {

inline constexpr std::string_view kChromeNotStarted = "Chrome could not be started";
inline constexpr std::string_view kChromeClosedEarly = "Chrome closed before it was ready";
inline constexpr std::string_view kChromeTooSlow = "Chrome did not start in time";

struct LaunchOptions {
  ChromeSearch search;
  // Where the profile folder is made (the per-user temporary folder).
  std::filesystem::path profile_root;
  bool as_root = false;
  // The application's environment; chrome_environment() filters it.
  EnvList environment;
  // Added after the fixed arguments, before the first page (test flags such
  // as --headless, or the proxy's).
  std::vector<std::string> extra_arguments;
  // How long Chrome may take to give its first DevTools answer.
  rt::Duration ready_bound = std::chrono::seconds(20);
  WireLimits wire;
};

// A running Chrome, ready for DevTools.
struct LaunchedChrome {
  ChromeJob job;
  ProfileFolder profile;
  std::unique_ptr<CdpWire> wire;
  // A pidfd of Chrome's main process: readable once it has ended (it is
  // reaped only by the job).
  process::UniqueFd exit_fd;
};

// The environment of this process as a list.
EnvList current_environment();

// Runs the whole launch. Every failure has ended Chrome and removed the
// profile folder (one attempt) before it is returned:
//   unavailable "Chrome or Chromium is not installed" / "the browser's
//   profile folder could not be made" / "Chrome could not be started" /
//   "Chrome closed before it was ready" / "Chrome did not start in time";
//   sandbox: the job's messages.
// `before_start` runs once the program is found (the stale-profile sweep).
boost::asio::awaitable<Result<LaunchedChrome>> launch_chrome(rt::Runtime& runtime, LaunchOptions options,
                                                             std::function<void()> before_start = {});

// Waits until the process behind `pidfd` has ended (or the wait fails).
boost::asio::awaitable<void> wait_process_end(int pidfd);

}  // namespace orv::cdp
