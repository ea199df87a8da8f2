// The application's own pages on the `orvesta-offline` scheme: the hand-over
// to the chat site, the offline page and the update-required page, the retry
// route that chooses between them, and the addresses that lead there.
//
// Everything here is pure: the pages are rendered from the values given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/update/status.hpp"
#include "local-providers/url/url.hpp"

namespace orv::pages {

// The scheme's address of the retry route and of the update-required page.
inline constexpr std::string_view kScheme = "orvesta-offline";
inline constexpr std::string_view kPagesOrigin = "orvesta-offline://localhost";

// The retry route's rest path (at least "/") and its optional query.
struct RetryRoute {
  std::string rest;
  std::optional<std::string> query;
  friend bool operator==(const RetryRoute&, const RetryRoute&) = default;
};

// "/retry" or "retry" followed by nothing or by a path that begins with "/",
// with an optional query; none for anything else and for texts longer than
// 2048 bytes.
std::optional<RetryRoute> parse_retry_route(std::string_view path_and_query);

// The part before the first "?" is "/update-required/retry" or "update-required/retry".
bool is_update_retry_route(std::string_view path_and_query) noexcept;

struct HandOver {
  std::string url;
  friend bool operator==(const HandOver&, const HandOver&) = default;
};
struct OfflinePage {
  std::string link;
  friend bool operator==(const OfflinePage&, const OfflinePage&) = default;
};
using RetryTarget = std::variant<HandOver, OfflinePage>;

// Where a retry route leads: the chat site's page with the route's path and
// query when the site answers, else the offline page linking back to it.
RetryTarget retry_target(std::string_view path_and_query, bool reachable, std::string_view chat_site);

// The address of the retry route for a page of the chat site:
// "orvesta-offline://localhost/retry", followed by the target's path unless
// it is "/", with the target's query.
std::string retry_address(const std::optional<url::Url>& target = std::nullopt);

// The address of the update-required page, fresh for each count.
std::string update_page_address(std::uint64_t count);

// What the update-required page shows.
struct UpdatePageView {
  update::RequiredPhase phase;
  std::string version;
  std::string download_url;
  std::optional<std::string> min_version;
};

struct PageTexts {
  // The service's domain name, shown in the offline text and the hand-over title.
  std::string service_domain;
  // The host of the downloads site, for the manual download address.
  std::string downloads_host;
};

std::string hand_over_page(std::string_view url, const PageTexts& texts);
std::string offline_page(const RetryTarget& target, const PageTexts& texts);
std::string update_required_page(const UpdatePageView& view, const PageTexts& texts);

struct PageResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  friend bool operator==(const PageResponse&, const PageResponse&) = default;
};

inline constexpr std::string_view kPageSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// 200 with Content-Type "text/html; charset=utf-8", the policy above and
// Cache-Control "no-store".
PageResponse page_response(std::string html);

// & < > " ' as entities; everything else as it is.
std::string escape_html(std::string_view text);

// Below 1 MiB: whole KiB rounded up ("1 КБ"); from 1 MiB: one decimal digit,
// cut, not rounded ("1.5 МБ").
std::string format_size(std::uint64_t bytes);

}  // namespace orv::pages
