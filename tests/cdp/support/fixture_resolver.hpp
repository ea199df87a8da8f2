// The guard's lookup in the browser tests: every *.fixture-host.com name
// answers one public address (the browser itself maps those names to
// loopback), every other name fails.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "local-providers/cdp/tools/page_guard.hpp"

namespace orv::cdp::test {

inline constexpr std::string_view kFixtureSuffix = ".fixture-host.com";

inline HostResolver fixture_resolver() {
  return [](std::string host,
            std::uint16_t) -> boost::asio::awaitable<std::expected<std::vector<IpAddress>, std::error_code>> {
    if (host.ends_with(kFixtureSuffix)) co_return std::vector<IpAddress>{IpAddress(std::uint32_t{0x5DB8D822})};
    co_return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  };
}

}  // namespace orv::cdp::test
