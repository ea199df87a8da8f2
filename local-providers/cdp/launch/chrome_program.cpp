/*
 * Picks the browser program to start and builds its argument list and environment. find_chrome
 * passes each candidate through is_usable, which in turn rejects snap launchers, and stops at the
 * first that qualifies. Nothing is started here and no state is kept, so the functions can be
 * called in any order.
 */
#include "local-providers/cdp/launch/chrome_program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace orv::cdp {

namespace {

namespace fs = std::filesystem;

// A few-line shell script that hands over to snap ("exec /snap/bin/...").
bool is_snap_launcher(const fs::path& program) {
  // Two signs are tried: where the resolved path lies, then what the script says. A path that
  // cannot be resolved or opened counts as no snap launcher.
  std::error_code ec;
  const fs::path real = fs::canonical(program, ec);
  if (!ec && real.native().starts_with("/snap/")) return true;
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::array<char, 4096> head{};
  const ssize_t n = ::read(fd, head.data(), head.size());
  ::close(fd);
  // Only scripts are searched for the snap texts, so a compiled browser that happens to contain
  // "/snap/" in its first 4096 bytes is not rejected.
  if (n < 2 || head[0] != '#' || head[1] != '!') return false;
  const std::string_view text(head.data(), static_cast<std::size_t>(n));
  return text.find("/snap/") != std::string_view::npos || text.find("snap run") != std::string_view::npos;
}

bool is_usable(const fs::path& candidate) {
  struct stat st {};
  // A folder can pass the X_OK test as well, so the file type is checked first. That also keeps
  // the launcher test from opening pipes or devices.
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::access(candidate.c_str(), X_OK) != 0) return false;
  return !is_snap_launcher(candidate);
}

}  // namespace

Result<fs::path> find_chrome(const ChromeSearch& search) {
  for (const auto& candidate : search.fixed) {
    if (is_usable(candidate)) return candidate;
  }
  std::string_view rest = search.search_path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // With "/a:/b" the first round takes "/a" and leaves "/b"; the second finds no colon, takes
    // all of it and leaves nothing, which ends the loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // relative entries would depend on our working folder
    // Folders are the outer loop, so any name in an earlier folder wins over a preferred name in a
    // later one.
    for (const auto& name : search.names) {
      fs::path candidate = fs::path(dir) / name;
      if (is_usable(candidate)) return candidate;
    }
  }
  return fail(EngineErrorKind::Unavailable, kChromeNotInstalled);
}

std::vector<std::string> chrome_arguments(const fs::path& profile, bool as_root) {
  std::vector<std::string> args = {
      "--user-data-dir=" + profile.string(),
      "--remote-debugging-pipe",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--password-store=basic",
  };
  if (as_root) args.emplace_back("--no-sandbox");
  // The page address stays last, after all the switches.
  args.emplace_back("--new-window");
  args.emplace_back("about:blank");
  return args;
}

EnvList chrome_environment(const EnvList& env) {
  EnvList out;
  out.reserve(env.size());
  // Order and repeated names are kept as they came; the match is case-sensitive.
  for (const auto& [name, value] : env) {
    if (name.starts_with("ORVESTA_") || name == "SSLKEYLOGFILE") continue;
    out.emplace_back(name, value);
  }
  return out;
}

}  // namespace orv::cdp
