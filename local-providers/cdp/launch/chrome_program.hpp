// Finding the local Chrome or Chromium, and what it is started with.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-providers/core/error.hpp"

namespace orv::cdp {

inline constexpr std::string_view kChromeNotInstalled = "Chrome or Chromium is not installed";

// Where Chrome is looked for: fixed paths first, then these names in each
// folder of the search path.
struct ChromeSearch {
  std::vector<std::filesystem::path> fixed = {"/usr/bin/google-chrome-stable", "/usr/bin/google-chrome",
                                              "/opt/google/chrome/chrome", "/usr/bin/chromium",
                                              "/usr/bin/chromium-browser"};
  std::vector<std::string> names = {"google-chrome-stable", "google-chrome", "chromium", "chromium-browser"};
  std::string search_path;  // ":"-separated, usually $PATH
};

// The first candidate that is a regular executable file (links followed) and
// not a snap launcher, whose private /tmp would hide the profile folder.
// Fails with unavailable "Chrome or Chromium is not installed".
Result<std::filesystem::path> find_chrome(const ChromeSearch& search);

// Chrome's command line after the program: a profile of its own, DevTools
// over the pipe on descriptors 3 and 4 (no port that every local process
// could reach), no first-run or default-browser questions, no sync, no
// keyring, one new window on about:blank. Chrome's own sandbox cannot start
// as root, so only then is it turned off.
std::vector<std::string> chrome_arguments(const std::filesystem::path& profile, bool as_root);

// The application's environment without our own variables ("ORVESTA_...")
// and without "SSLKEYLOGFILE", which would write the browser's TLS keys out.
using EnvList = std::vector<std::pair<std::string, std::string>>;
EnvList chrome_environment(const EnvList& env);

}  // namespace orv::cdp
