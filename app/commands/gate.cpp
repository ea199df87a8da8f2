/*
 * Judges a caller before its command runs, keeping no state between calls. The shorter overload
 * only supplies a one-entry host list, so both follow the same tests in the same order.
 */
#include "app/commands/gate.hpp"

#include <algorithm>

#include "orv/app_settings.hpp"

namespace orv::commands {

bool is_allowed_https_url(const url::Url& url, std::span<const std::string_view> hosts) noexcept {
  if (url.scheme() != "https") return false;
  if (!url.username().empty()) return false;
  if (!url.password().empty()) return false;
  if (url.port_number()) return false;
  if (url.host_kind() != url::HostKind::Domain) return false;
  const std::string_view host = url.hostname();
  // An empty host list matches nothing, so with one each URL is refused.
  return std::any_of(hosts.begin(), hosts.end(), [&](std::string_view h) { return h == host; });
}

Result<void> check_caller(const webview::Caller& caller, bool update_required, std::span<const std::string_view> chat_hosts) {
  if (update_required) return std::unexpected(command_error(EngineErrorKind::Unavailable, kUpdateRequired));
  // These refusals share one kind and one text, so the page cannot tell which test it failed.
  const auto refuse = [] { return std::unexpected(command_error(EngineErrorKind::InvalidRequest, kNotThisPage)); };
  if (!caller.url) return refuse();
  auto parsed = url::parse(*caller.url);
  if (!parsed) return refuse();
  if (caller.webview_label != "main") return refuse();
  if (!is_allowed_https_url(*parsed, chat_hosts)) return refuse();
  return {};
}

Result<void> check_caller(const webview::Caller& caller, bool update_required) {
  // The array needs to live only as long as the call, since the span is not kept.
  const std::string_view hosts[] = {app_build::kChatHost};
  return check_caller(caller, update_required, hosts);
}

}  // namespace orv::commands
