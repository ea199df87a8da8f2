#include "local-providers/http/endpoint.hpp"

#include <gtest/gtest.h>

#include <orv/engine_build_settings.hpp>

#include "tests/http/support/env.hpp"
#include "tests/http/support/loopback_server.hpp"
#include "tests/http/support/proxies.hpp"
#include "tests/http/support/run.hpp"

namespace orv {
namespace {

namespace asio = boost::asio;
using test::EnvGuard;
using test::LoopbackServer;
using test::Script;

HttpIdentity identity(std::chrono::milliseconds quick = std::chrono::milliseconds(3000)) {
  HttpIdentity id;
  id.app_version = "1.2.3";
  id.limits.quick_timeout = quick;
  return id;
}

void set_custom_proxy(ProxySlot& slot, const std::string& url) {
  auto proxy = check_proxy_url(url);
  ASSERT_TRUE(proxy) << url;
  store_proxy_setting(slot, std::move(*proxy));
}

Result<json::Value> fetch(const ProxySlot& slot, const EndpointTarget& target, const HttpIdentity& id = identity()) {
  return test::run_coroutine(fetch_endpoint_json(slot, id, target));
}

EndpointTarget target(std::string base, std::string path = "models") { return {std::move(base), std::move(path), {}}; }

TEST(EndpointRequest, JoinsTheUrlAndAddsTheKeyAndTheRouterHeaders) {
  EXPECT_EQ(endpoint_url("http://127.0.0.1:11434/v1/", "models"), "http://127.0.0.1:11434/v1/models");
  EXPECT_EQ(endpoint_url("https://api.example.com/v1///", "chat/completions"), "https://api.example.com/v1/chat/completions");
  EXPECT_EQ(endpoint_url("https://api.example.com", "models"), "https://api.example.com/models");

  ProxySlot slot;
  const std::string router = "https://" + std::string(build::openrouter_api_host) + "/api/v1";
  EndpointTarget keyed{router, "models", SecretString("sk-or-1234567890")};
  auto client = build_http_client(slot, identity(), router, true);
  ASSERT_TRUE(client);
  HttpRequest request = endpoint_request(std::move(*client), keyed, "GET");
  EXPECT_EQ(request.url(), router + "/models");
  EXPECT_EQ(request.sensitive_header_names(), std::vector<std::string>{"Authorization"});
  EXPECT_EQ(request.headers(), (std::vector<HttpHeader>{{"HTTP-Referer", "https://" + std::string(build::service_domains[0])},
                                                        {"X-Title", "Orvesta Desktop"}}));
  EXPECT_EQ(request.client().config().user_agent, "orvesta-desktop/1.2.3");
  EXPECT_EQ(request.client().config().total_timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(request.client().config().connect_timeout, std::chrono::milliseconds(10000));

  for (const std::string& base : {"https://" + std::string(build::openrouter_api_host),
                                 "https://" + std::string(build::openrouter_api_host) + ".evil.test/api/v1",
                                 std::string("https://models.example.test/api/v1"),
                                 "http://" + std::string(build::openrouter_api_host) + "/api/v1"}) {
    auto other = build_http_client(slot, identity(), base, false);
    ASSERT_TRUE(other);
    HttpRequest plain = endpoint_request(std::move(*other), target(base), "POST");
    EXPECT_TRUE(plain.headers().empty()) << base;
    EXPECT_TRUE(plain.sensitive_header_names().empty());
    EXPECT_EQ(plain.client().config().total_timeout, std::nullopt);
  }
}

TEST(EndpointRequest, TheProxyRuleChoosesTheRoute) {
  ProxySlot slot;
  auto route = [&](std::string_view base) {
    auto client = build_http_client(slot, identity(), base, true);
    return client ? client->config().route : ProxyRoute::Direct;
  };
  EXPECT_EQ(route("http://127.0.0.1:11434/v1"), ProxyRoute::Direct);
  EXPECT_EQ(route("https://api.example.com/v1"), ProxyRoute::System);
  set_custom_proxy(slot, "socks5h://user:pa%40ss@127.0.0.1:1080");
  EXPECT_EQ(route("http://localhost:1234/v1"), ProxyRoute::Direct);
  EXPECT_EQ(route("http://[::1]:1234/v1"), ProxyRoute::Direct);
  EXPECT_EQ(route("http://127.0.0.2:1234/v1"), ProxyRoute::Custom);
  EXPECT_EQ(route("https://api.example.com/v1"), ProxyRoute::Custom);

  // An unusable setting stops every client except a loopback one, which
  // never reads the setting.
  store_proxy_setting(slot, new_engine_error(EngineErrorKind::Unavailable, "the saved proxy setting is invalid"));
  auto broken = build_http_client(slot, identity(), "https://api.example.com/v1", true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), new_engine_error(EngineErrorKind::Unavailable, "the saved proxy setting is invalid"));
  EXPECT_EQ(route("http://127.0.0.1:1/v1"), ProxyRoute::Direct);
  EXPECT_TRUE(build_http_client(slot, identity(), "http://localhost:1/v1", true));
}

TEST(FetchEndpointJson, StatusErrorsAndTheirKinds) {
  struct Case {
    int status;
    EngineErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {404, EngineErrorKind::Protocol, "models: HTTP 404 Not Found"},
      {429, EngineErrorKind::UsageLimit, "models: HTTP 429 Too Many Requests"},
      {401, EngineErrorKind::AuthRequired, "models: HTTP 401 Unauthorized"},
      {403, EngineErrorKind::AuthRequired, "models: HTTP 403 Forbidden"},
      {503, EngineErrorKind::Unavailable, "models: HTTP 503 Service Unavailable"},
      {420, EngineErrorKind::Protocol, "models: HTTP 420 <unknown status code>"},
  };
  ProxySlot slot;
  for (const auto& c : cases) {
    LoopbackServer server;
    server.respond(Script::response(c.status, R"({"error":"quota"})"));
    auto result = fetch(slot, target(server.base_url() + "/v1/"));
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error(), new_engine_error(c.kind, c.message));
  }
}

TEST(FetchEndpointJson, ARedirectIsReportedAndNotFollowed) {
  LoopbackServer elsewhere;
  elsewhere.respond(Script::response(200, R"({"data":[]})"));
  LoopbackServer server;
  server.respond(Script::response(301, "", "text/plain", {{"Location", elsewhere.base_url() + "/v1/models"}}));
  ProxySlot slot;
  auto result = fetch(slot, target(server.base_url() + "/v1"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), new_engine_error(EngineErrorKind::Protocol, "models: HTTP 301 Moved Permanently"));
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_EQ(server.requests().at(0).target, "/v1/models");
}

TEST(FetchEndpointJson, AnswersAndFailures) {
  ProxySlot slot;
  {
    LoopbackServer server;
    server.respond(Script::response(200, R"({"data":[{"id":"llama3"}]})"));
    EndpointTarget keyed{server.base_url() + "/v1", "models", SecretString("sk-abcdefgh")};
    auto result = fetch(slot, keyed);
    ASSERT_TRUE(result);
    EXPECT_EQ(json::to_boost(*result).at("data").at(0).at("id").as_string(), "llama3");
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-abcdefgh");
    EXPECT_EQ(seen.header("User-Agent"), "orvesta-desktop/1.2.3");
  }
  {
    LoopbackServer server;
    server.respond(Script::response(200, "{not json"));
    auto result = fetch(slot, target(server.base_url()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), new_engine_error(EngineErrorKind::Protocol, "the answer is malformed"));
  }
  {
    LoopbackServer server;
    server.respond(Script().stall());
    auto result = fetch(slot, target(server.base_url()), identity(std::chrono::milliseconds(150)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), new_engine_error(EngineErrorKind::Unavailable, "the endpoint timed out"));
  }
  {
    LoopbackServer server;
    Script script;
    script.send(Script::head(200, {{"Content-Length", "100"}}) + "{\"data\":").stall();
    server.respond(script);
    auto result = fetch(slot, target(server.base_url()), identity(std::chrono::milliseconds(150)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), new_engine_error(EngineErrorKind::Unavailable, "the answer broke"));
  }
  {
    auto result = fetch(slot, target("http://127.0.0.1:1/v1"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), new_engine_error(EngineErrorKind::Unavailable, "the endpoint is unreachable"));
  }
}

// The credential store was locked at start: its failure sits in the slot,
// yet a loopback model server is still reached.
TEST(FetchEndpointJson, AStoreFailureInTheSlotStopsNoLoopbackServer) {
  LoopbackServer server;
  server.respond(Script::response(200, R"({"ok":true})"));
  ProxySlot slot;
  store_proxy_setting(slot, new_engine_error(EngineErrorKind::Unavailable, "the credential store is unavailable"));
  auto result = fetch(slot, target(server.base_url()));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(FetchEndpointJson, ALoopbackBaseIgnoresTheEnvironmentAndTheSavedProxy) {
  LoopbackServer origin;
  origin.respond(Script::response(200, R"({"from":"origin"})"));
  LoopbackServer env_proxy;
  env_proxy.respond(Script::response(200, R"({"from":"env"})"));
  LoopbackServer saved_proxy("127.0.0.2");
  saved_proxy.respond(Script::response(200, R"({"from":"saved"})"));
  EnvGuard http_proxy("http_proxy", env_proxy.base_url().c_str());
  EnvGuard all_proxy("ALL_PROXY", env_proxy.base_url().c_str());

  ProxySlot slot;
  for (bool custom : {false, true}) {
    if (custom) set_custom_proxy(slot, saved_proxy.base_url());
    for (std::string_view host : {"127.0.0.1", "localhost"}) {
      auto result = fetch(slot, target("http://" + std::string(host) + ":" + std::to_string(origin.port()) + "/v1"));
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(json::to_boost(*result).at("from").as_string(), "origin");
    }
  }
  EXPECT_EQ(env_proxy.request_count(), 0u);
  EXPECT_EQ(saved_proxy.request_count(), 0u);
  EXPECT_EQ(origin.request_count(), 4u);
}

TEST(FetchEndpointJson, SystemModeFollowsTheEnvironmentsProxy) {
  LoopbackServer env_proxy;
  env_proxy.respond(Script::response(200, R"({"from":"env"})"));
  EnvGuard http_proxy("http_proxy", env_proxy.base_url().c_str());
  EnvGuard no_proxy("no_proxy", nullptr);
  EnvGuard no_proxy_upper("NO_PROXY", nullptr);
  ProxySlot slot;
  auto result = fetch(slot, target("http://models.example.test/v1"));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(env_proxy.request_count(), 1u);
  EXPECT_EQ(env_proxy.requests()[0].target, "http://models.example.test/v1/models");
}

// An origin that is not loopback by the rule (127.0.0.2), reached through the
// real proxies.
TEST(FetchEndpointJson, ACustomProxyWithCredentialsCarriesTheRequest) {
  LoopbackServer origin("127.0.0.2");
  origin.respond(Script::response(200, R"({"from":"origin"})"));
  auto tinyproxy = test::ExternalProxy::tinyproxy("alice", "s3cret");
  auto microsocks = test::ExternalProxy::microsocks("bob", "hunter22");
  if (!tinyproxy || !microsocks) GTEST_SKIP() << "tinyproxy and microsocks are needed";
  EnvGuard no_proxy("no_proxy", "127.0.0.2");

  struct Case {
    std::string proxy;
    bool works;
  };
  const std::string tiny = "127.0.0.1:" + std::to_string(tinyproxy->port());
  const std::string socks = "127.0.0.1:" + std::to_string(microsocks->port());
  const Case cases[] = {
      {"http://alice:s3cret@" + tiny, true},
      {"socks5://bob:hunter22@" + socks, true},
      {"socks5h://bob:hunter22@" + socks, true},
      {"http://alice:wrong@" + tiny, false},
      {"socks5://bob:wrong@" + socks, false},
  };
  for (const auto& c : cases) {
    ProxySlot slot;
    set_custom_proxy(slot, c.proxy);
    const std::size_t before = origin.request_count();
    auto result = fetch(slot, target(origin.base_url() + "/v1"));
    if (c.works) {
      ASSERT_TRUE(result) << c.proxy << ": " << result.error().message;
      EXPECT_EQ(json::to_boost(*result).at("from").as_string(), "origin");
      EXPECT_EQ(origin.request_count(), before + 1) << c.proxy;
    } else {
      EXPECT_FALSE(result) << c.proxy;
      EXPECT_EQ(origin.request_count(), before) << c.proxy;
    }
  }
}

TEST(ClientIdentity, HasItsKeysInOrder) {
  EXPECT_EQ(json::write_compact(client_identity("0.4.1")),
            R"({"name":"orvesta-desktop","title":"Orvesta Desktop","version":"0.4.1"})");
}

}  // namespace
}  // namespace orv
