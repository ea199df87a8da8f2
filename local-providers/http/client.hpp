// A small asynchronous HTTP client on libcurl for the provider engine.
//
// One `HttpClient` is built for each request or turn and nothing is pooled
// between them. A request is sent with `send_request`, which completes once the
// answer's status line and headers have arrived; the body is then read chunk
// by chunk from the `HttpResponse`. Each response owns its own curl handles and
// is driven from the awaiting coroutine alone: curl's sockets and its timer
// are watched through one epoll descriptor (with a timerfd), so no runtime
// thread ever blocks and nothing is shared between requests. Destroying a
// response (or the coroutine awaiting it) removes its curl handle at once,
// which closes the connection.
//
// Headers marked sensitive (the bearer key) live in SecretString and are never
// shown: no verbose tracing, no debug form that prints them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "local-providers/core/error.hpp"
#include "local-providers/core/secret.hpp"

namespace orv {

// How a client reaches the network.
enum class ProxyRoute : std::uint8_t {
  // No proxy at all, also none from the environment (loopback servers).
  Direct,
  // Every request through the proxy at `HttpClient::proxy_url`.
  Custom,
  // The environment's proxy variables (http_proxy, https_proxy, all_proxy,
  // no_proxy), as libcurl reads them.
  System,
};

struct HttpClientConfig {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  // A limit for the whole exchange, from sending to the end of the body.
  std::optional<std::chrono::milliseconds> total_timeout;
  ProxyRoute route = ProxyRoute::System;
  // The proxy address with its credentials; only for ProxyRoute::Custom.
  SecretString proxy_url;
  // A PEM bundle trusted in place of the system's (a test authority).
  std::optional<std::string> ca_file;
  // Body bytes held ahead of the reader: past them the transfer pauses until
  // the reader has taken most of them, so a fast server and a slow reader
  // cost this much memory, not the whole stream.
  std::size_t max_read_ahead = 256 * 1024;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig config) : config_(std::move(config)) {}
  HttpClient(HttpClient&&) noexcept = default;
  HttpClient& operator=(HttpClient&&) noexcept = default;

  const HttpClientConfig& config() const noexcept { return config_; }

 private:
  HttpClientConfig config_;
};

// Checks that libcurl can be initialised and that the proxy address is one
// curl accepts; gives the client or `unavailable` "the HTTP client could not
// start".
Result<HttpClient> make_http_client(HttpClientConfig config);

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

class HttpRequest {
 public:
  HttpRequest(HttpClient client, std::string method, std::string url)
      : client_(std::move(client)), method_(std::move(method)), url_(std::move(url)) {}
  HttpRequest(HttpRequest&&) noexcept = default;
  HttpRequest& operator=(HttpRequest&&) noexcept = default;

  HttpRequest& header(std::string name, std::string value);
  // A header whose value is a secret (e.g. "Authorization"): kept in a
  // SecretString, wiped wherever this client copies it.
  HttpRequest& sensitive_header(std::string_view name, SecretString value);
  HttpRequest& body(std::string bytes);

  const HttpClient& client() const noexcept { return client_; }
  const std::string& method() const noexcept { return method_; }
  const std::string& url() const noexcept { return url_; }
  const std::vector<HttpHeader>& headers() const noexcept { return headers_; }
  // Names of the sensitive headers (their values are not exposed).
  std::vector<std::string> sensitive_header_names() const;
  const std::optional<std::string>& body_bytes() const noexcept { return body_; }

 private:
  friend class HttpExchange;
  struct Sensitive {
    std::string name;
    SecretString value;
  };
  HttpClient client_;
  std::string method_;
  std::string url_;
  std::vector<HttpHeader> headers_;
  std::vector<Sensitive> sensitive_;
  std::optional<std::string> body_;
};

// Why an exchange failed.
enum class HttpFailure : std::uint8_t {
  // A time limit (connection or whole request) ran out.
  TimedOut,
  // Anything else: bad URL, no route, refused, proxy refused, TLS, reset.
  Unreachable,
};

struct HttpError {
  HttpFailure failure = HttpFailure::Unreachable;
  // Whether the status line and headers had arrived before the failure.
  bool after_headers = false;
  // curl's own short description (no URL, no header values).
  std::string detail;
};

class HttpExchange;

class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const noexcept { return status_; }
  const std::vector<HttpHeader>& headers() const noexcept { return headers_; }
  // The first header with this name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const noexcept;

  // The next piece of the body: bytes, or nullopt at its end, or the failure
  // that broke it. Empty pieces are never returned.
  boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_chunk();

  // Reads the rest of the body, keeping at most `limit` bytes (whole chunks
  // are appended until the limit is reached; the surplus is cut off).
  // Reading stops early once `limit` bytes are held.
  boost::asio::awaitable<std::expected<std::string, HttpError>> read_body(std::size_t limit);

  // Body bytes received and not yet taken by next_chunk.
  std::size_t read_ahead_bytes() const noexcept;

 private:
  friend boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send_request(HttpRequest request);
  explicit HttpResponse(std::unique_ptr<HttpExchange> exchange);
  std::unique_ptr<HttpExchange> exchange_;
  std::uint16_t status_ = 0;
  std::vector<HttpHeader> headers_;
};

// Sends the request and waits for the answer's status and headers. A redirect
// is returned as the answer; nothing is followed.
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send_request(HttpRequest request);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view status_reason(std::uint16_t status) noexcept;

}  // namespace orv
