// A scriptable HTTP/1.1 server on loopback for tests and benchmarks.
//
// Every connection reads one request (head and Content-Length body), records
// it, and plays the script that the handler returns for it: bytes written and
// flushed one step at a time, pauses, gates that the test opens, a stall that
// keeps the connection open without sending, a reset or a close. A request in
// absolute form ("GET http://host/path") is recorded as proxied, so the same
// server stands in for a forward proxy. It runs on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orv::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // as written: "/v1/models" or "http://host/v1/models"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool proxied() const { return target.starts_with("http://") || target.starts_with("https://"); }
  // The first header of this name, ASCII case ignored.
  std::optional<std::string> header(std::string_view name) const;
};

class Script {
 public:
  struct Step {
    enum class Kind { Send, Pause, Gate, Stall, Reset, Close } kind = Kind::Send;
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };

  // Writes the bytes and flushes them as one write.
  Script& send(std::string bytes);
  // An HTTP/1.1 chunk of the chunked transfer coding.
  Script& chunk(std::string_view data);
  // The last chunk of the chunked transfer coding.
  Script& end_chunks();
  Script& pause(std::chrono::milliseconds duration);
  // Waits until the test opens the gate with LoopbackServer::open_gate.
  Script& gate(std::string name);
  // Sends nothing more and keeps the connection open until the client goes.
  Script& stall();
  // Ends the connection with a TCP reset.
  Script& reset();
  // Closes the connection (the default after the last step).
  Script& close();

  const std::vector<Step>& steps() const noexcept { return steps_; }

  // A whole answer with Content-Length.
  static Script response(int status, std::string_view body, std::string_view content_type = "application/json",
                         std::vector<std::pair<std::string, std::string>> extra_headers = {});
  // The head of a streamed answer in chunked coding.
  static Script sse_head(int status = 200);
  // Status line and headers only; the caller adds the body bytes.
  static std::string head(int status, const std::vector<std::pair<std::string, std::string>>& headers);

 private:
  std::vector<Step> steps_;
};

class LoopbackServer {
 public:
  using Handler = std::function<Script(const RecordedRequest&)>;

  // Listens on `address` (an IPv4 literal) at a free port.
  explicit LoopbackServer(std::string address = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  const std::string& address() const noexcept { return address_; }
  // "http://<address>:<port>".
  std::string base_url() const;

  void handle(Handler handler);
  // The same script for every request.
  void respond(Script script);

  void open_gate(const std::string& name);
  // Connections waiting at the gate right now.
  std::size_t waiting_at(const std::string& name) const;

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connections_accepted() const;
  std::size_t connections_closed() const;

  // Waits until `predicate` holds for the server's counters (checked after
  // every change); false when `limit` passes first (a safety bound, not a
  // measurement).
  bool wait_until(const std::function<bool(const LoopbackServer&)>& predicate,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  friend struct Impl;

  std::string address_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Handler handler_;
  std::shared_ptr<const Script> fixed_;  // respond(): played without a copy
  std::vector<RecordedRequest> requests_;
  std::set<std::string> open_gates_;
  std::map<std::string, std::size_t> at_gate_;
  std::size_t accepted_ = 0;
  std::size_t closed_ = 0;
  std::uint64_t version_ = 0;  // raised on every change the counters show
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

// SSE helpers: "data: <payload>\n\n" and a content delta payload.
std::string sse_event(std::string_view payload);
std::string content_delta(std::string_view text);

}  // namespace orv::test
