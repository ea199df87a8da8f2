/*
 * Asks the chat site for its desktop configuration and turns whatever comes back into one of the
 * four outcomes, and separately probes whether the site answers at all. The check narrows step by
 * step: client, response, status, declared length, body, record, decision. The first step that
 * fails ends it with an outcome, so the decision is made from a parsed record alone. Both requests
 * build a fresh client through the same helper and move it into the request.
 */
#include "app/update/config_check.hpp"

#include <charconv>

namespace orv::update {

std::string without_trailing_slashes(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

namespace {

Result<HttpClient> client_for(std::chrono::milliseconds timeout, ProxyRoute route, std::string agent) {
  HttpClientConfig config;
  config.user_agent = std::move(agent);
  config.connect_timeout = timeout;
  // The same limit bounds the connection and the whole exchange, so a slow connect uses up time
  // the answer would have had.
  config.total_timeout = timeout;
  config.route = route;
  return make_http_client(std::move(config));
}

// Whether a Content-Length header announces more than `limit` bytes (or
// cannot be read as a length at all).
bool declared_too_long(const HttpResponse& response, std::size_t limit) {
  const auto declared = response.header("Content-Length");
  if (!declared) return false;
  std::uint64_t length = 0;
  const auto* end = declared->data() + declared->size();
  const auto [ptr, ec] = std::from_chars(declared->data(), end, length);
  // Parsing stops at the first character that is not a digit, so "12, 12" leaves ptr short of the
  // end, and a number beyond 64 bits sets ec. Both count as too long, as does an empty value.
  if (ec != std::errc() || ptr != end) return true;
  return length > limit;
}

}  // namespace

boost::asio::awaitable<ConfigOutcome> check_desktop_config(ConfigCheck check) {
  auto client = client_for(check.timeout, check.route, user_agent(check.version, check.platform));
  if (!client) co_return ConfigError{};
  HttpRequest request(std::move(*client), "GET", without_trailing_slashes(check.chat_site) + "/desktop/config");
  request.header("Accept", "application/json");
  auto response = co_await send_request(std::move(request));
  if (!response) co_return ConfigOffline{};
  const std::uint16_t status = response->status();
  // Handled before the range test, which would turn 426 into ConfigError. The body is not read, so
  // there is no minimum version and the address is the default one.
  if (status == 426) co_return ConfigRequired{std::nullopt, default_download_url(check.downloads_host)};
  if (status < 200 || status > 299) co_return ConfigError{};
  if (declared_too_long(*response, check.body_limit)) co_return ConfigError{};
  // One byte beyond the limit tells a body that is too long from one that
  // fills the limit exactly.
  auto body = co_await response->read_body(check.body_limit + 1);
  if (!body || body->size() > check.body_limit) co_return ConfigError{};
  auto config = parse_desktop_config(*body);
  if (!config) co_return ConfigError{};
  auto decision = decide_from_record(*config, check.platform, check.version, check.downloads_host);
  if (!decision.required) co_return ConfigNotRequired{};
  co_return ConfigRequired{std::move(decision.min_version), std::move(decision.download_url)};
}

boost::asio::awaitable<bool> chat_site_reachable(ReachabilityCheck check) {
  auto client = client_for(check.timeout, check.route, {});
  if (!client) co_return false;
  HttpRequest request(std::move(*client), "HEAD", without_trailing_slashes(check.chat_site) + "/");
  auto response = co_await send_request(std::move(request));
  // The status is not looked at: a 404 or 500 still shows that the site was reached.
  co_return response.has_value();
}

}  // namespace orv::update
