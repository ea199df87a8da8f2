#include "tests/http/support/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <list>
#include <map>

namespace orv::test {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

Script& Script::send(std::string bytes) {
  steps_.push_back({Step::Kind::Send, std::move(bytes), {}});
  return *this;
}

Script& Script::chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string bytes = size;
  bytes.append(data);
  bytes.append("\r\n");
  return send(std::move(bytes));
}

Script& Script::end_chunks() { return send("0\r\n\r\n"); }

Script& Script::pause(std::chrono::milliseconds duration) {
  steps_.push_back({Step::Kind::Pause, {}, duration});
  return *this;
}

Script& Script::gate(std::string name) {
  steps_.push_back({Step::Kind::Gate, std::move(name), {}});
  return *this;
}

Script& Script::stall() {
  steps_.push_back({Step::Kind::Stall, {}, {}});
  return *this;
}

Script& Script::reset() {
  steps_.push_back({Step::Kind::Reset, {}, {}});
  return *this;
}

Script& Script::close() {
  steps_.push_back({Step::Kind::Close, {}, {}});
  return *this;
}

std::string Script::head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
  text += "\r\n";
  return text;
}

Script Script::response(int status, std::string_view body, std::string_view content_type,
                        std::vector<std::pair<std::string, std::string>> extra_headers) {
  extra_headers.insert(extra_headers.begin(), {"Content-Length", std::to_string(body.size())});
  extra_headers.insert(extra_headers.begin(), {"Content-Type", std::string(content_type)});
  Script script;
  std::string bytes = head(status, extra_headers);
  bytes.append(body);
  script.send(std::move(bytes));
  return script;
}

Script Script::sse_head(int status) {
  Script script;
  script.send(head(status, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}}));
  return script;
}

std::string sse_event(std::string_view payload) {
  std::string text = "data: ";
  text.append(payload);
  text.append("\n\n");
  return text;
}

std::string content_delta(std::string_view text) {
  std::string payload = R"({"choices":[{"index":0,"delta":{"content":")";
  for (char c : text) {
    if (c == '"' || c == '\\') payload.push_back('\\');
    payload.push_back(c);
  }
  payload.append(R"("}}]})");
  return payload;
}

struct LoopbackServer::Impl {
  LoopbackServer& owner;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  // Timers of the connections waiting at a gate, by gate name.
  std::map<std::string, std::list<asio::steady_timer*>> waiting;

  explicit Impl(LoopbackServer& o) : owner(o) {}

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  void count(std::size_t LoopbackServer::*counter) {
    {
      std::lock_guard lock(owner.mutex_);
      ++(owner.*counter);
      ++owner.version_;
    }
    owner.cv_.notify_all();
  }

  asio::awaitable<void> wait_gate(const std::string& name) {
    {
      std::lock_guard lock(owner.mutex_);
      if (owner.open_gates_.contains(name)) co_return;
    }
    asio::steady_timer timer(io, asio::steady_timer::time_point::max());
    auto& list = waiting[name];
    auto it = list.insert(list.end(), &timer);
    {
      std::lock_guard lock(owner.mutex_);
      ++owner.at_gate_[name];
      ++owner.version_;
    }
    owner.cv_.notify_all();
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    waiting[name].erase(it);
    {
      std::lock_guard lock(owner.mutex_);
      --owner.at_gate_[name];
      ++owner.version_;
    }
  }

  asio::awaitable<bool> read_request(tcp::socket& socket, RecordedRequest& request) {
    std::string buffer;
    std::size_t head_end = std::string::npos;
    char data[8192];
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      if (ec || buffer.size() > (1u << 20)) co_return false;
      buffer.append(data, n);
    }
    std::string_view head(buffer.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) co_return false;
    request.method = std::string(line.substr(0, sp1));
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t content_length = 0;
    if (line_end != std::string_view::npos) {
      std::string_view rest = head.substr(line_end + 2);
      while (!rest.empty()) {
        std::size_t e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        std::size_t colon = h.find(':');
        if (colon != std::string_view::npos) {
          std::string name(trim(h.substr(0, colon)));
          std::string value(trim(h.substr(colon + 1)));
          if (iequals(name, "content-length")) content_length = std::stoul(value);
          request.headers.emplace_back(std::move(name), std::move(value));
        }
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e + 2);
      }
    }
    request.body = buffer.substr(head_end + 4);
    while (request.body.size() < content_length) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      request.body.append(data, n);
    }
    co_return true;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    count(&LoopbackServer::accepted_);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    RecordedRequest request;
    if (co_await read_request(socket, request)) {
      Handler handler;
      std::shared_ptr<const Script> script;
      {
        std::lock_guard lock(owner.mutex_);
        owner.requests_.push_back(request);
        ++owner.version_;
        handler = owner.handler_;
        script = owner.fixed_;
      }
      owner.cv_.notify_all();
      if (!script) script = std::make_shared<const Script>(handler ? handler(request) : Script::response(404, ""));
      bool ended = false;
      for (const auto& step : script->steps()) {
        if (ended) break;
        switch (step.kind) {
          case Script::Step::Kind::Send: {
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(step.bytes),
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec) ended = true;
            break;
          }
          case Script::Step::Kind::Pause: {
            asio::steady_timer timer(io, step.pause);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            break;
          }
          case Script::Step::Kind::Gate:
            co_await wait_gate(step.bytes);
            break;
          case Script::Step::Kind::Stall: {
            char data[4096];
            for (;;) {
              auto [ec, n] = co_await socket.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
              if (ec) break;
            }
            ended = true;
            break;
          }
          case Script::Step::Kind::Reset:
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            ended = true;
            break;
          case Script::Step::Kind::Close:
            ended = true;
            break;
        }
      }
    }
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
    count(&LoopbackServer::closed_);
  }
};

LoopbackServer::LoopbackServer(std::string address) : address_(std::move(address)), impl_(std::make_unique<Impl>(*this)) {
  tcp::endpoint endpoint(asio::ip::make_address(address_), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  thread_ = std::thread([this] { impl_->io.run(); });
}

LoopbackServer::~LoopbackServer() {
  impl_->io.stop();
  thread_.join();
}

std::string LoopbackServer::base_url() const { return "http://" + address_ + ":" + std::to_string(port_); }

void LoopbackServer::handle(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  fixed_.reset();
}

void LoopbackServer::respond(Script script) {
  std::lock_guard lock(mutex_);
  fixed_ = std::make_shared<const Script>(std::move(script));
  handler_ = nullptr;
}

void LoopbackServer::open_gate(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    open_gates_.insert(name);
  }
  asio::post(impl_->io, [impl = impl_.get(), name] {
    for (auto* timer : impl->waiting[name]) timer->cancel();
  });
}

std::size_t LoopbackServer::waiting_at(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = at_gate_.find(name);
  return it == at_gate_.end() ? 0 : it->second;
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t LoopbackServer::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t LoopbackServer::connections_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool LoopbackServer::wait_until(const std::function<bool(const LoopbackServer&)>& predicate,
                                std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      seen = version_;
    }
    if (predicate(*this)) return true;
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return version_ != seen; })) return false;
  }
}


}  // namespace orv::test
