#include "local-providers/openai_compat/chat.hpp"
// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete when it inlines their class-specific allocation; the pair
// is Asio's own and matches (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include "local-providers/core/utf8.hpp"
#include "local-providers/http/classify.hpp"
#include "local-providers/openai_compat/stream.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv {
namespace asio = boost::asio;

namespace {

// The key read blocks on the credential service, so it runs on the blocking
// pool. The job gets its own copies: a cancelled wait leaves it running.
asio::awaitable<Result<std::optional<SecretString>>> read_turn_key(const ProviderEngine& engine,
                                                                    const ProviderEntry& entry) {
  if (engine.runtime == nullptr) co_return provider_api_key(*engine.key_store, entry);
  // The job holds only shared pointers: g++ 12 relocates the by-value
  // arguments of a coroutine call made inside a co_await bitwise, which
  // breaks objects that point into themselves (short strings).
  auto job = [store = engine.key_store, shared = std::make_shared<const ProviderEntry>(entry)]() {
    return provider_api_key(*store, *shared);
  };
  auto waited = co_await engine.runtime->run_blocking(std::move(job));
  if (!waited) co_return std::unexpected(new_engine_error(EngineErrorKind::Unavailable, "the key could not be read"));
  co_return std::move(*waited);
}

// Up to `limit` bytes of an error answer's body, whole chunks appended until
// the body ends, a read fails, or the limit is reached.
asio::awaitable<std::string> read_error_body(HttpResponse& response, std::size_t limit) {
  std::string body;
  while (body.size() < limit) {
    auto chunk = co_await response.next_chunk();
    if (!chunk || !*chunk) break;
    body.append(**chunk);
  }
  if (body.size() > limit) body.resize(limit);
  co_return body;
}

}  // namespace

asio::awaitable<Result<std::string>> run_endpoint_turn(const ProviderEngine& engine, const ProviderEntry& entry,
                                                       const LaunchEndpoint& endpoint,
                                                       const std::optional<std::string>& model,
                                                       const std::vector<ChatMessage>& messages,
                                                       const TurnEventSink& sink) {
  auto key = co_await read_turn_key(engine, entry);
  if (!key) co_return std::unexpected(std::move(key.error()));
  if (!model) co_return std::unexpected(new_engine_error(EngineErrorKind::InvalidRequest, "this provider needs a model id"));
  auto body = chat_request_body(*model, messages);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto client = build_http_client(*engine.proxy, *engine.http, endpoint.base, false);
  if (!client) co_return std::unexpected(std::move(client.error()));

  EndpointTarget target{endpoint.base, "chat/completions", std::move(*key)};
  HttpRequest request = endpoint_request(std::move(*client), target, "POST");
  target.api_key.reset();
  request.header("Accept", "text/event-stream");
  request.header("Content-Type", "application/json");
  request.body(std::move(*body));

  auto response = co_await send_request(std::move(request));
  if (!response) co_return std::unexpected(send_failure_error(response.error()));

  const EndpointTurnLimits& limits = engine.endpoint_limits;
  const std::uint16_t status = response->status();
  if (status < 200 || status > 299) {
    std::string text = utf8::lossy(co_await read_error_body(*response, limits.max_error_body));
    std::string message = "HTTP " + std::to_string(status) + ": ";
    message.append(text);
    co_return std::unexpected(new_engine_error(classify_failure(text, status), message));
  }

  SseSplitter splitter(limits.max_event_line);
  StreamReader reader;
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return std::unexpected(new_engine_error(EngineErrorKind::Unavailable, "the stream broke"));
    if (!*chunk) co_return std::string("end_turn");
    auto payloads = splitter.feed(**chunk);
    if (!payloads) co_return std::unexpected(std::move(payloads.error()));
    for (std::string_view payload : *payloads) {
      StreamStep step = reader.read(payload);
      if (auto* delta = std::get_if<StreamDelta>(&step)) {
        sink(TurnEvent::delta(std::move(delta->text)));
      } else if (std::holds_alternative<StreamDone>(step)) {
        co_return std::string("end_turn");
      } else if (auto* error = std::get_if<EngineError>(&step)) {
        co_return std::unexpected(std::move(*error));
      }
    }
  }
}

}  // namespace orv
