/*
 * Turns links of the application's own scheme into pages of the chat site and brings the main
 * window forward. Links arrive as a JSON list or in the arguments of a second launch, which are
 * wrapped into the same list so both take one path. A link supplies only a path and query, checked
 * against the route list; the site's origin comes from the caller. While an update is required,
 * links are not opened, but the window is still shown.
 */
#include "app/shell/deep_links.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>

#include "app/local_pages/pages.hpp"
#include "app/shell/guards.hpp"

namespace orv::shell {
namespace {

// The chat site's routes a link may open, in the order they are tried: "*"
// is one segment, "**" the rest (also nothing).
constexpr std::array<std::string_view, 29> kRoutes = {
    "",          "account",  "balance",     "catalog/**", "chat",      "chat/*",       "company",         "data-protection",
    "discover",  "discover/*", "join",      "kit",        "knowledge", "knowledge/*",  "knowledge/join",  "library/**",
    "preferences", "pricing", "privacy",    "s/*",        "settings",  "signin",       "skills",          "skills/*",
    "skills/catalog", "subscriptions", "support", "team-terms", "terms"};

inline constexpr std::size_t kMaxLinkBytes = 2048;

bool matches(std::string_view pattern, const std::vector<std::string_view>& segments) {
  std::size_t next = 0;
  std::size_t from = 0;
  while (from <= pattern.size()) {
    // With no further slash the piece runs to the end, and `from` then passes the pattern's size,
    // which ends the loop.
    const std::size_t end = std::min(pattern.find('/', from), pattern.size());
    const std::string_view piece = pattern.substr(from, end - from);
    from = end + 1;
    if (piece.empty()) continue;
    if (piece == "**") return true;
    if (next == segments.size()) return false;
    if (piece != "*" && piece != segments[next]) return false;
    ++next;
  }
  return next == segments.size();
}

// The link's path as route segments, or none when a segment is not clean.
std::optional<std::vector<std::string_view>> route_segments(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  std::vector<std::string_view> segments;
  if (path.empty()) return segments;
  std::size_t from = 0;
  for (;;) {
    const std::size_t end = std::min(path.find('/', from), path.size());
    const std::string_view s = path.substr(from, end - from);
    // An empty segment also covers a trailing slash, so "/chat/" is refused. Refusing "%" keeps
    // encoded slashes and dots from passing as ordinary text.
    if (s.empty() || s == "." || s == ".." || s.find_first_of("\\%") != std::string_view::npos) return std::nullopt;
    segments.push_back(s);
    if (end == path.size()) return segments;
    from = end + 1;
  }
}

}  // namespace

// Returns none only for another scheme or an origin that does not parse. An own-scheme link that
// fails a later check leads to the chat origin itself. With host "chat", path "/chat/42" and query
// "x=1", the result is the origin followed by "/chat/42?x=1".
std::optional<url::Url> own_scheme_link_url(const url::Url& link, std::string_view chat_origin) {
  if (link.scheme() != kOwnScheme) return std::nullopt;
  auto parsed_base = url::parse(chat_origin);
  if (!parsed_base) return std::nullopt;
  const std::optional<url::Url> base = std::move(*parsed_base);
  if (link.hostname() != "chat" || link.host_kind() != url::HostKind::Opaque) return base;
  if (link.has_credentials() || link.port_number()) return base;
  if (link.href().size() > kMaxLinkBytes) return base;
  if (link.has_opaque_path()) return base;
  const std::string path = link.pathname();
  const auto segments = route_segments(path);
  if (!segments) return base;
  const bool routed = std::any_of(kRoutes.begin(), kRoutes.end(), [&](std::string_view r) { return matches(r, *segments); });
  if (!routed) return base;
  // Starts from the origin and replaces only path and query, so the link cannot choose the scheme
  // or host. Its fragment is not carried over.
  url::Url target = *base;
  target.set_pathname(path);
  const auto query = link.query();
  target.set_search(query ? "?" + std::string(*query) : std::string());
  return target;
}

std::optional<std::string> link_of_arguments(const std::vector<std::string>& args) {
  // Exactly the program name and one link. A launch with further arguments is not treated as a
  // link.
  if (args.size() != 2) return std::nullopt;
  auto parsed = url::parse(args[1]);
  if (!parsed || parsed->scheme() != kOwnScheme) return std::nullopt;
  return args[1];
}

// The first own-scheme link decides, even when it only leads to the chat origin and a later one
// names a valid route.
std::optional<url::Url> first_link_target(const std::vector<std::string>& links, std::string_view chat_origin) {
  for (const auto& text : links) {
    auto link = url::parse(text);
    if (!link) continue;
    if (auto target = own_scheme_link_url(*link, chat_origin)) return target;
  }
  return std::nullopt;
}

void show_main_window(webview::App& app) {
  webview::Window* main = app.window("main");
  if (!main) return;
  main->show();
  main->unminimize();
  main->focus();
}

void deep_link_handler(webview::App& app, std::string_view payload, std::string_view chat_origin,
                       const std::atomic<bool>& update_required) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(payload, ec);
  if (ec || !value.is_array()) return;
  std::vector<std::string> links;
  for (const auto& item : value.as_array()) {
    // One item that is not a string or not a URL rejects the whole list, and the handler returns
    // without showing the window.
    if (!item.is_string()) return;
    std::string text(item.as_string());
    if (!url::can_parse(text)) return;
    links.push_back(std::move(text));
  }
  if (!update_required.load()) {
    if (auto target = first_link_target(links, chat_origin)) {
      if (webview::Window* main = app.window("main")) {
        std::string address = target->href();
        // On the local pages the link waits behind the retry route until the
        // chat site answers.
        const auto& shown = main->webview().committed_url();
        // Without a committed page, or with one that is not local, the target is loaded directly.
        if (shown) {
          if (auto current = url::parse(*shown); current && is_offline_host(*current)) {
            address = pages::retry_address(*target);
          }
        }
        main->webview().load(address);
      }
    }
  }
  show_main_window(app);
}

void single_instance_callback(webview::App& app, ShellCore& core, const single_instance::Handover& handover,
                              std::string_view chat_origin, const std::atomic<bool>& update_required) {
  // The link is serialised back into a one-item list because the handler takes JSON text.
  if (auto link = link_of_arguments(handover.args)) {
    boost::json::array payload;
    payload.emplace_back(*link);
    deep_link_handler(app, boost::json::serialize(payload), chat_origin, update_required);
  }
  // Needed for launches without a link, since the handler above does not run for them.
  show_main_window(app);
  core.recheck.notify_one();
}

}  // namespace orv::shell
