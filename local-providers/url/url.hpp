// A WHATWG URL parser for the schemes this application meets: the special
// schemes (http, https, ws, wss, file) and any other scheme with an opaque
// host or an opaque path (socks5, blob, about, our own link schemes ...).
//
// parse() follows the basic URL parser of the URL Standard without a state
// override, and the accessors give the same texts as the `URL` interface of
// browsers and Node: `href`, `protocol`, `host`, `pathname` and so on.
// Domains go through UTS 46 (ICU) as the standard asks. Every function may
// be called from any thread; a `Url` is a plain value.
//
// A URL's user name and password may be secrets (a proxy's password): the
// parser wipes its scratch copies of the input, grows no buffer that held
// them, and a `Url` wipes its user name and password when it is destroyed
// (a moved-from one too). Texts the accessors return are the caller's.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::url {

// Why a text is not a URL. Only the first failure is reported.
enum class ParseError : std::uint8_t {
  MissingScheme,       // relative text without a usable base
  HostMissing,         // a special URL with an empty host, or "user@" with no host
  InvalidHost,         // a forbidden code point or an empty result
  InvalidDomain,       // IDNA refused the domain
  InvalidIpv4,         // the host ends in a number but is not an IPv4 address
  InvalidIpv6,         // a bracketed host that is not an IPv6 address
  InvalidPort,         // a port with a non-digit, or above 65535
};

// "missing scheme", "invalid host", ...
std::string_view error_text(ParseError error) noexcept;

enum class HostKind : std::uint8_t {
  None,    // no host at all ("about:blank", "mailto:a@b")
  Empty,   // an empty host ("file:///tmp", "sc:///x")
  Domain,  // a domain of a special URL, in its ASCII form
  Ipv4,
  Ipv6,
  Opaque,  // the host of a non-special URL, percent-encoded as written
};

using Ipv6Address = std::array<std::uint16_t, 8>;

// The scheme's default port: 80 for http and ws, 443 for https and wss.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;
// http, https, ws, wss, file (and ftp, which the standard still lists).
bool is_special_scheme(std::string_view scheme) noexcept;

class Url {
 public:
  Url() = default;
  Url(const Url&) = default;
  Url(Url&&) noexcept = default;
  Url& operator=(const Url&) = default;
  Url& operator=(Url&&) noexcept = default;
  ~Url();

  // The whole serialisation.
  std::string href() const;
  // "https://host[:port]" for http(s) and ws(s), the inner URL's origin for
  // blob: URLs of those schemes, and "null" for every other URL.
  std::string origin() const;

  std::string_view scheme() const noexcept { return scheme_; }
  std::string protocol() const { return scheme_ + ":"; }
  std::string_view username() const noexcept { return username_; }
  std::string_view password() const noexcept { return password_; }
  bool has_credentials() const noexcept { return !username_.empty() || !password_.empty(); }
  // The serialised host with ":port" when the URL has a port.
  std::string host() const;
  // The serialised host: "example.com", "127.0.0.1", "[::1]", "" without one.
  std::string_view hostname() const noexcept { return host_text_; }
  HostKind host_kind() const noexcept { return host_kind_; }
  bool has_host() const noexcept { return host_kind_ != HostKind::None; }
  std::optional<std::uint32_t> ipv4() const noexcept;
  std::optional<Ipv6Address> ipv6() const noexcept;
  // The written port, or nothing when there is none or it was the default.
  std::optional<std::uint16_t> port_number() const noexcept { return port_; }
  // The written port or else the scheme's default port.
  std::optional<std::uint16_t> port_or_default() const noexcept;
  // "" or the port in decimal.
  std::string port() const;
  std::string pathname() const;
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // The path segments of a hierarchical path (empty for an opaque path).
  std::span<const std::string> path_segments() const noexcept {
    return opaque_path_ ? std::span<const std::string>() : std::span<const std::string>(path_);
  }
  // "" or "?" followed by the query; query() tells "?" apart from no query.
  std::string search() const;
  std::optional<std::string_view> query() const noexcept;
  // "" or "#" followed by the fragment; fragment() tells "#" apart from none.
  std::string hash() const;
  std::optional<std::string_view> fragment() const noexcept;
  bool is_special() const noexcept { return special_; }

  // The `URL` interface's setters. `set_pathname` replaces the path as the
  // parser's path state would read `text` (dot segments resolved, the path
  // set encoded, "?" and "#" encoded rather than ending it); it does nothing
  // to a URL with an opaque path. `set_search` replaces the query ("" removes
  // it, "?" leaves an empty one), encoded with the scheme's query set; the fragment stays.
  // `text` is UTF-8; tabs and line feeds are dropped as the parser drops them.
  void set_pathname(std::string_view text);
  void set_search(std::string_view text);

  friend bool operator==(const Url& a, const Url& b) = default;

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_text_;
  std::uint32_t ipv4_ = 0;
  Ipv6Address ipv6_{};
  std::optional<std::uint16_t> port_;
  bool special_ = false;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one item holding the whole path when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` (UTF-8; invalid sequences count as U+FFFD), resolving it
// against `base` when it is relative.
std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);
// Parses `input` against the URL that `base` parses to.
std::expected<Url, ParseError> parse(std::string_view input, std::string_view base);
bool can_parse(std::string_view input, const Url* base = nullptr);

// The origin as "scheme://host[:port]", or "null" for an opaque origin.
std::string serialize_origin(const Url& url);

// The URL Standard's domain to ASCII (not strict): UTS 46 processing as the
// standard asks, then the forbidden domain code point test. `domain` is UTF-8.
std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain);

// Serialises an IPv4 or IPv6 address as the URL serialiser does (IPv6
// without the brackets, with the longest run of zero pieces compressed).
std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const Ipv6Address& address);

}  // namespace orv::url
