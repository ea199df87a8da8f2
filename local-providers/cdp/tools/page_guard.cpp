// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local-providers/cdp/tools/page_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>

#include "local-providers/core/utf8.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv::cdp {

namespace {

// A block of IPv4 addresses. The bits of base below the prefix must be zero, or in_range could
// never match it.
struct Ipv4Range {
  std::uint32_t base;
  unsigned prefix;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

constexpr std::array<Ipv4Range, 14> kNonPublicIpv4{{
    {v4(0, 0, 0, 0), 8},        // this network
    {v4(10, 0, 0, 0), 8},       // private use
    {v4(100, 64, 0, 0), 10},    // shared address space
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local
    {v4(172, 16, 0, 0), 12},    // private use
    {v4(192, 0, 0, 0), 24},     // protocol assignments, the whole block
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 168, 0, 0), 16},   // private use
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved and the limited broadcast
}};

bool in_range(std::uint32_t address, const Ipv4Range& range) {
  const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (address & mask) == range.base;
}

// Whether the first `bits` bits of `address` equal those of `prefix`.
bool has_prefix(const url::Ipv6Address& address, const url::Ipv6Address& prefix, unsigned bits) {
  // Works through the 16-bit pieces from the front, with a partial mask on the last one. For 7
  // bits the mask is 0xFE00, so 0xFD12 is cut to 0xFC00 and matches the unique local prefix; for
  // 96 bits six whole pieces are compared.
  for (std::size_t i = 0; i < 8 && bits > 0; ++i) {
    const unsigned take = bits >= 16 ? 16 : bits;
    const std::uint16_t mask = static_cast<std::uint16_t>(0xFFFFu << (16 - take));
    if ((address[i] & mask) != (prefix[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::uint32_t join(std::uint16_t high, std::uint16_t low) { return (std::uint32_t{high} << 16) | low; }

constexpr std::array<std::string_view, 10> kLocalSuffixes{".localhost", ".local",   ".localdomain", ".internal",
                                                          ".home",      ".lan",     ".invalid",     ".test",
                                                          ".example",   ".arpa"};

// Tells local names by their text alone, without a lookup. Final dots are dropped first, so that
// "printer.local." is caught like "printer.local".
bool is_local_name(std::string_view normalised) {
  std::string name(normalised);
  while (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A name that was empty or only dots counts as local and is thereby refused.
  if (name.empty() || name == "localhost") return true;
  // Each suffix begins with a dot, so "mylocal" does not match ".local" while "my.local" does.
  for (std::string_view suffix : kLocalSuffixes) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

// Gives the address when the whole text is one in the form inet_pton reads: four decimal parts for
// IPv4, or IPv6 without brackets. Everything else gives nothing and is left to the name lookup.
std::optional<IpAddress> read_ip_literal(const std::string& host) {
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return IpAddress(std::uint32_t{ntohl(a4.s_addr)});
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    url::Ipv6Address pieces{};
    for (std::size_t i = 0; i < 8; ++i) {
      // The bytes come in network order, high byte first: 0x20 and 0x01 become the piece 0x2001.
      pieces[i] = static_cast<std::uint16_t>((a6.s6_addr[2 * i] << 8) | a6.s6_addr[2 * i + 1]);
    }
    return IpAddress(pieces);
  }
  return std::nullopt;
}

// Blocks its thread until the system's resolver answers, so it must not run on a thread that
// serves coroutines; make_host_resolver hands it to run_blocking.
std::expected<std::vector<IpAddress>, std::error_code> system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps the same address from being listed once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // errno carries the cause only for EAI_SYSTEM. The other resolver codes are not errno values, so
  // they all become io_error and a caller cannot tell an unknown name from a resolver that failed.
  if (rc != 0) {
    return std::unexpected(rc == EAI_SYSTEM ? std::error_code(errno, std::generic_category())
                                            : std::make_error_code(std::errc::io_error));
  }
  // Frees the whole list on every way out, even if growing the vector throws.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  std::vector<IpAddress> out;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      sockaddr_in a{};
      // The bytes are copied into a properly typed structure instead of being read through a cast
      // pointer.
      std::memcpy(&a, entry->ai_addr, sizeof a);
      out.emplace_back(std::uint32_t{ntohl(a.sin_addr.s_addr)});
    } else if (entry->ai_family == AF_INET6) {
      sockaddr_in6 a{};
      std::memcpy(&a, entry->ai_addr, sizeof a);
      url::Ipv6Address pieces{};
      for (std::size_t i = 0; i < 8; ++i) {
        pieces[i] = static_cast<std::uint16_t>((a.sin6_addr.s6_addr[2 * i] << 8) | a.sin6_addr.s6_addr[2 * i + 1]);
      }
      out.emplace_back(pieces);
    }
  }
  return out;
}

}  // namespace

// Takes the address in host byte order, as v4 builds it. Whatever lies in none of the listed
// blocks counts as public.
bool is_public_ipv4(std::uint32_t address) noexcept {
  for (const auto& range : kNonPublicIpv4) {
    if (in_range(address, range)) return false;
  }
  return true;
}

bool is_public_ipv6(const url::Ipv6Address& a) noexcept {
  // Addresses that carry an IPv4 address are judged by it alone.
  if (has_prefix(a, {0, 0, 0, 0, 0, 0xFFFF, 0, 0}, 96)) return is_public_ipv4(join(a[6], a[7]));  // mapped
  if (has_prefix(a, {0x64, 0xFF9B, 0, 0, 0, 0, 0, 0}, 96)) return is_public_ipv4(join(a[6], a[7]));  // NAT64
  if (has_prefix(a, {0x2002, 0, 0, 0, 0, 0, 0, 0}, 16)) return is_public_ipv4(join(a[1], a[2]));  // 6to4

  struct Range {
    url::Ipv6Address prefix;
    unsigned bits;
  };
  static constexpr std::array<Range, 7> kNonPublic{{
      {{0, 0, 0, 0, 0, 0, 0, 0}, 96},           // unspecified, loopback, IPv4-compatible
      {{0x64, 0xFF9B, 1, 0, 0, 0, 0, 0}, 48},   // local-use NAT64
      {{0x2001, 0, 0, 0, 0, 0, 0, 0}, 32},      // Teredo
      {{0x2001, 0xDB8, 0, 0, 0, 0, 0, 0}, 32},  // documentation
      {{0xFC00, 0, 0, 0, 0, 0, 0, 0}, 7},       // unique local
      {{0xFE80, 0, 0, 0, 0, 0, 0, 0}, 9},       // link-local and the former site-local
      {{0xFF00, 0, 0, 0, 0, 0, 0, 0}, 8},       // multicast
  }};
  // Nine bits of 0xFE80 give the mask 0xFF80, so this one entry covers 0xFE80 up to 0xFEFF.
  for (const auto& range : kNonPublic) {
    if (has_prefix(a, range.prefix, range.bits)) return false;
  }
  return true;
}

bool is_public_ip(const IpAddress& address) noexcept {
  if (const auto* a = std::get_if<std::uint32_t>(&address)) return is_public_ipv4(*a);
  return is_public_ipv6(std::get<url::Ipv6Address>(address));
}

std::optional<url::Url> parse_page_url(std::string_view text) {
  // The limit applies to the text as given, before trimming, so surrounding white space counts
  // towards it.
  if (text.size() > kMaxPageUrlBytes) return std::nullopt;
  auto parsed = url::parse(utf8::trim_white_space(text));
  if (!parsed) return std::nullopt;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::nullopt;
  if (parsed->has_credentials() || !parsed->has_host() || parsed->hostname().empty()) return std::nullopt;
  return std::move(*parsed);
}

// Judges the URL without any network access. A domain name that passes has only been checked by
// its text; where it leads is settled by check_public_host_addresses.
Result<url::Url> check_public_url(std::string_view text) {
  auto parsed = parse_page_url(text);
  if (!parsed) return fail(EngineErrorKind::InvalidRequest, kNotPublicPage);
  bool allowed = false;
  switch (parsed->host_kind()) {
    case url::HostKind::Ipv4:
      allowed = is_public_ipv4(*parsed->ipv4());
      break;
    case url::HostKind::Ipv6:
      allowed = is_public_ipv6(*parsed->ipv6());
      break;
    case url::HostKind::Domain:
      allowed = !is_local_name(parsed->hostname());
      break;
    // Kinds of host not named above stay refused, because allowed starts out false.
    default:
      break;
  }
  if (!allowed) return fail(EngineErrorKind::InvalidRequest, kNotPublicPage);
  return std::move(*parsed);
}

// The text is taken by value because the coroutine may outlive the caller's string. The resolver
// is only referenced, so it has to live until the result is there.
boost::asio::awaitable<Result<CheckedPage>> check_public_host_addresses(std::string text,
                                                                       const HostResolver& resolver) {
  auto checked = check_public_url(text);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  CheckedPage page{std::move(*checked), {}};
  // An address literal was already judged by check_public_url, so it returns without a lookup.
  if (page.url.host_kind() != url::HostKind::Domain) co_return page;
  const std::uint16_t port = page.url.port_or_default().value_or(page.url.scheme() == "https" ? 443 : 80);
  auto addresses = co_await resolver(std::string(page.url.hostname()), port);
  if (!addresses || addresses->empty()) co_return fail(EngineErrorKind::InvalidRequest, kHostNotPublic);
  // One address that is not public rejects the page, even beside public ones, since a browser
  // could connect to any of them. A failed or empty lookup is rejected the same way.
  for (const auto& address : *addresses) {
    if (!is_public_ip(address)) co_return fail(EngineErrorKind::InvalidRequest, kHostNotPublic);
  }
  page.addresses = std::move(*addresses);
  co_return page;
}

boost::asio::awaitable<Result<url::Url>> check_public_host(std::string text, const HostResolver& resolver) {
  auto checked = co_await check_public_host_addresses(std::move(text), resolver);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return std::move(checked->url);
}

// The returned function refers to the runtime, which must outlive it. The function object must
// also stay alive while a call is pending, because the coroutine reads the captured reference from
// it.
HostResolver make_host_resolver(rt::Runtime& runtime) {
  return [&runtime](std::string host,
                    std::uint16_t port) -> boost::asio::awaitable<std::expected<std::vector<IpAddress>, std::error_code>> {
    if (auto literal = read_ip_literal(host)) co_return std::vector<IpAddress>{*literal};
    // The answer travels boxed: g++ 12 sees a vector nested in the hand-over's
    // optional and expected layers as maybe uninitialised.
    auto job = [host = std::move(host), port] {
      return std::make_unique<std::expected<std::vector<IpAddress>, std::error_code>>(system_lookup(host, port));
    };
    auto done = co_await runtime.run_blocking(std::move(job));
    // No result from the blocking run is reported as a cancelled operation, apart from the
    // lookup's own errors, which travel inside the box.
    if (!done) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    co_return std::move(**done);
  };
}

}  // namespace orv::cdp
