// How the engine talks to a provider's HTTP API: the client it builds for one
// request or turn (user agent, time limits, proxy choice), the request with
// the bearer key and the router's extra headers, the quick JSON GET of model
// lists and balances, and the identity record given to agents.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "local-providers/core/error.hpp"
#include "local-providers/core/json.hpp"
#include "local-providers/core/secret.hpp"
#include "local-providers/engine/proxy.hpp"
#include "local-providers/http/client.hpp"

namespace orv {

struct HttpLimits {
  // Every request, turns included.
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole of a quick request (model lists, balances), sending to body end.
  std::chrono::milliseconds quick_timeout{3'000};
};

// What a client build takes from the engine besides the proxy slot.
struct HttpIdentity {
  std::string app_version;
  HttpLimits limits;
};

struct EndpointTarget {
  std::string base;
  std::string path;
  std::optional<SecretString> api_key;
};

// "orvesta-desktop/<version>".
std::string http_user_agent(std::string_view app_version);

// A client for requests to `base`: a loopback base gets no proxy at all; else
// a custom proxy carries every request; else the environment's proxy
// variables apply. A broken or poisoned proxy setting gives its error
// unchanged; a client that cannot be made gives `Unavailable` "the HTTP client
// could not start".
Result<HttpClient> build_http_client(const ProxySlot& proxy, const HttpIdentity& identity, std::string_view base,
                                     bool quick);

// The base with its trailing "/" removed, "/", and the path.
std::string endpoint_url(std::string_view base, std::string_view path);

// A request to the target's URL: the bearer key as a sensitive header when the
// target has one, and the two router headers for the OpenRouter API.
HttpRequest endpoint_request(HttpClient client, const EndpointTarget& target, std::string_view method);

// GET with a quick client and the JSON of the answer.
//   send failure: `Unavailable` "the endpoint timed out" / "the endpoint is unreachable"
//   status outside 2xx: classify_failure(status), "<path>: HTTP <code> <reason>"
//   body read failure: `Unavailable` "the answer broke"
//   not JSON: `Protocol` "the answer is malformed"
boost::asio::awaitable<Result<json::Value>> fetch_endpoint_json(const ProxySlot& proxy, const HttpIdentity& identity,
                                                                const EndpointTarget& target);

// The error of a failed send: "the endpoint timed out" or "the endpoint is unreachable".
EngineError send_failure_error(const HttpError& error);

// {"name":"orvesta-desktop","title":"Orvesta Desktop","version":<version>}, keys in this order.
boost::json::object client_identity(std::string_view app_version);

}  // namespace orv
