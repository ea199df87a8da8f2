// Which addresses the assistant may steer the local browser to, and which
// the in-app browser panel may open: http and https pages whose host is a
// public address, or a name that is not a local name and resolves to public
// addresses only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "local-providers/core/error.hpp"
#include "local-providers/url/url.hpp"

namespace orv::rt {
class Runtime;
}

namespace orv::cdp {

// The longest address text that is read at all.
inline constexpr std::size_t kMaxPageUrlBytes = 8192;

inline constexpr std::string_view kNotPublicPage = "the assistant opens only public http and https pages";
inline constexpr std::string_view kHostNotPublic = "the page's host does not resolve to public addresses only";

// One IP address: IPv4 as its 32-bit number (127.0.0.1 is 0x7f000001), IPv6
// as its eight 16-bit pieces.
using IpAddress = std::variant<std::uint32_t, url::Ipv6Address>;

// The name lookup of the public-page guard: the addresses of a host name for
// a port, in the system's order, or the lookup's error. One instance per
// process, called from any task.
using HostResolver =
    std::function<boost::asio::awaitable<std::expected<std::vector<IpAddress>, std::error_code>>(std::string host,
                                                                                                 std::uint16_t port)>;

bool is_public_ipv4(std::uint32_t address) noexcept;
bool is_public_ipv6(const url::Ipv6Address& address) noexcept;
bool is_public_ip(const IpAddress& address) noexcept;

// An absolute http or https URL with a host and no user name or password,
// from a text of at most kMaxPageUrlBytes bytes trimmed of white space.
std::optional<url::Url> parse_page_url(std::string_view text);

// parse_page_url, and the host a public address literal or a name that is
// not a local name ("localhost", ".local", ".test" ...).
Result<url::Url> check_public_url(std::string_view text);

// check_public_url, and every address the name resolves to public. Address
// literals are not looked up. Holds no lock while it waits.
boost::asio::awaitable<Result<url::Url>> check_public_host(std::string text, const HostResolver& resolver);

// check_public_host, giving the addresses the lookup checked as well (none
// for an address literal), so that a navigation can be held to them.
struct CheckedPage {
  url::Url url;
  std::vector<IpAddress> addresses;
};
boost::asio::awaitable<Result<CheckedPage>> check_public_host_addresses(std::string text,
                                                                       const HostResolver& resolver);

// The system's name resolution on the runtime's blocking threads. A host that
// reads as an IPv4 address or an unbracketed IPv6 address is answered as that
// one address without a lookup. A cancelled wait ends at once; the lookup
// itself finishes on its own.
HostResolver make_host_resolver(rt::Runtime& runtime);

}  // namespace orv::cdp
