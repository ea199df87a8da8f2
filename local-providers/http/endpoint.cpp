#include "local-providers/http/endpoint.hpp"

#include <orv/engine_build_settings.hpp>

#include "local-providers/engine/settings_rules.hpp"
#include "local-providers/http/classify.hpp"

namespace orv {

namespace asio = boost::asio;

std::string http_user_agent(std::string_view app_version) {
  std::string agent = "orvesta-desktop/";
  agent.append(app_version);
  return agent;
}

Result<HttpClient> build_http_client(const ProxySlot& proxy, const HttpIdentity& identity, std::string_view base,
                                     bool quick) {
  HttpClientConfig config;
  config.user_agent = http_user_agent(identity.app_version);
  config.connect_timeout = identity.limits.connect_timeout;
  if (quick) config.total_timeout = identity.limits.quick_timeout;
  // A loopback server is reached directly: the proxy setting is not read, so
  // an unusable one (the store locked at start) does not stop local models.
  if (is_loopback_http_url(base)) {
    config.route = ProxyRoute::Direct;
    return make_http_client(std::move(config));
  }
  auto setting = read_proxy_setting(proxy);
  if (!setting) return std::unexpected(std::move(setting.error()));
  if (setting->has_value()) {
    config.route = ProxyRoute::Custom;
    config.proxy_url = std::move((*setting)->client_url);
  } else {
    config.route = ProxyRoute::System;
  }
  return make_http_client(std::move(config));
}

std::string endpoint_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url.push_back('/');
  url.append(path);
  return url;
}

namespace {

bool is_router_base(std::string_view base) {
  std::string prefix = "https://";
  prefix.append(build::openrouter_api_host);
  prefix.push_back('/');
  return base.size() >= prefix.size() && base.starts_with(prefix);
}

std::string router_referer() {
  std::string site = "https://";
  site.append(build::service_domains[0]);
  return site;
}

}  // namespace

HttpRequest endpoint_request(HttpClient client, const EndpointTarget& target, std::string_view method) {
  HttpRequest request(std::move(client), std::string(method), endpoint_url(target.base, target.path));
  if (target.api_key) {
    constexpr std::string_view bearer = "Bearer ";
    SecretString value = SecretString::with_capacity(bearer.size() + target.api_key->size());
    value.append(bearer);
    value.append(target.api_key->view());
    request.sensitive_header("Authorization", std::move(value));
  }
  if (is_router_base(target.base)) {
    request.header("HTTP-Referer", router_referer());
    request.header("X-Title", "Orvesta Desktop");
  }
  return request;
}

EngineError send_failure_error(const HttpError& error) {
  return new_engine_error(EngineErrorKind::Unavailable, error.failure == HttpFailure::TimedOut
                                                            ? "the endpoint timed out"
                                                            : "the endpoint is unreachable");
}

asio::awaitable<Result<json::Value>> fetch_endpoint_json(const ProxySlot& proxy, const HttpIdentity& identity,
                                                         const EndpointTarget& target) {
  auto client = build_http_client(proxy, identity, target.base, true);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto response = co_await send_request(endpoint_request(std::move(*client), target, "GET"));
  if (!response) co_return std::unexpected(send_failure_error(response.error()));
  const std::uint16_t status = response->status();
  if (status < 200 || status > 299) {
    std::string message = target.path;
    message.append(": HTTP ");
    message.append(std::to_string(status));
    message.push_back(' ');
    message.append(status_reason(status));
    co_return std::unexpected(new_engine_error(classify_failure("", status), message));
  }
  auto body = co_await response->read_body(std::numeric_limits<std::size_t>::max());
  if (!body) co_return std::unexpected(new_engine_error(EngineErrorKind::Unavailable, "the answer broke"));
  auto value = json::parse_strict(*body);
  if (!value) co_return std::unexpected(new_engine_error(EngineErrorKind::Protocol, "the answer is malformed"));
  co_return std::move(*value);
}

boost::json::object client_identity(std::string_view app_version) {
  boost::json::object identity;
  identity["name"] = "orvesta-desktop";
  identity["title"] = "Orvesta Desktop";
  identity["version"] = app_version;
  return identity;
}

}  // namespace orv
