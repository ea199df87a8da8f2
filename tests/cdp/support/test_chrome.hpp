// Debian's Chromium for the browser tests: headless, a fresh profile, the
// DevTools protocol over the pipe, and every *.fixture-host.com name mapped to
// loopback inside the browser, so loopback fixture pages stand in for public
// sites. The guard's own lookup (fixture_resolver) answers a public address
// for those names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "local-providers/cdp/actions/browser_actions.hpp"
#include "local-providers/process/fd.hpp"
#include "local-providers/process/spawn.hpp"
#include "local-providers/runtime/oneshot.hpp"

namespace orv::cdp::test {

inline constexpr std::string_view kFixtureSuffix = ".fixture-host.com";

// /usr/bin/chromium when installed.
std::optional<std::filesystem::path> chromium_program();

// *.fixture-host.com → 93.184.216.34; every other name fails to resolve.
HostResolver fixture_resolver();

class TestChrome final : public CdpCommands {
 public:
  TestChrome();
  ~TestChrome() override;
  TestChrome(const TestChrome&) = delete;
  TestChrome& operator=(const TestChrome&) = delete;

  bool started() const noexcept { return child_.running(); }

  boost::asio::awaitable<Result<boost::json::value>> command(std::string method, boost::json::object params,
                                                             std::optional<std::string> session_id) override;

  // The same from a plain thread.
  Result<boost::json::value> command_blocking(std::string method, boost::json::object params,
                                              std::optional<std::string> session_id = {});

  // A new tab on about:blank, attached in flat mode; gives its session id.
  Result<std::string> open_page();

 private:
  void read_loop();
  void deliver(std::string_view message);
  std::uint64_t queue(std::string method, boost::json::object params, std::optional<std::string> session_id,
                      rt::OneshotSender<Result<boost::json::value>> reply);

  std::filesystem::path profile_;
  process::Child child_;
  process::UniqueFd to_chrome_;
  process::UniqueFd from_chrome_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, rt::OneshotSender<Result<boost::json::value>>> waiting_;
  std::thread reader_;
};

}  // namespace orv::cdp::test
