#include "local-providers/relay/session/relay_loop_impl.hpp"

namespace orv::relay::loop_detail {

net::awaitable<ConnectionEnd> Loop::connect_and_run_wss(const Target& target, const std::string& proof,
                                                        DeviceRecord record) {
  auto executor = co_await net::this_coro::executor;
  // Asio's own TLS stream: with Beast's ssl_stream wrapper clang 16 finds two
  // equal async_teardown overloads (its friend declaration and definition).
  websocket::stream<net::ssl::stream<beast::tcp_stream>> ws(executor, *tls_);
  ConnectionEnd end;
  end.connected = co_await connect(ws, target, proof, end.status);
  if (end.connected == Connect::Open) end.over = co_await run_connection(ws, std::move(record));
  co_return end;
}

}  // namespace orv::relay::loop_detail
