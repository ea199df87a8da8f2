#include "local-providers/jsonrpc/channel.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>

#include "local-providers/core/utf8.hpp"
#include "local-providers/http/classify.hpp"

namespace orv {
namespace asio = boost::asio;

namespace {

// The last member with this key (a doubled key reads as its last value).
const json::Value* member(const json::Value& object, std::string_view key) {
  const json::Object* members = object.as_object();
  if (members == nullptr) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : *members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

void append_strict(std::string& out, const json::Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, json::Number>) {
          out.append(v.literal);
        } else if constexpr (std::is_same_v<T, std::string>) {
          json::append_escaped(out, v);
        } else if constexpr (std::is_same_v<T, json::Array>) {
          out.push_back('[');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(',');
            append_strict(out, v[i]);
          }
          out.push_back(']');
        } else {
          out.push_back('{');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(',');
            json::append_escaped(out, v[i].key);
            out.push_back(':');
            append_strict(out, v[i].value);
          }
          out.push_back('}');
        }
      },
      value.data);
}

// A plain signed integer literal within int64, else 0.
std::int64_t error_code(const json::Value* value) {
  if (value == nullptr) return 0;
  auto code = json::read_signed(*value, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max());
  return code ? *code : 0;
}

// One write to the non-blocking `fd`. Writing to a child whose input has
// closed must fail with EPIPE, not end the application with SIGPIPE: the
// signal is blocked on this thread for the write, and one that the write
// raised is taken before the mask is restored. The process's disposition is
// left alone, so the children of other libraries inherit the usual one.
ssize_t write_without_sigpipe(int fd, std::string_view data, int& error) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n = 0;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  error = n < 0 ? errno : 0;
  if (n < 0 && error == EPIPE && !was_pending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n;
}

}  // namespace

std::string write_strict_compact(const json::Value& value) {
  std::string out;
  append_strict(out, value);
  return out;
}

RpcError refused_request(std::string_view method) {
  std::string message(method);
  message.append(" is refused: Orvesta Chat Mode runs no tools");
  return RpcError{-32601, std::move(message)};
}

std::expected<boost::json::value, RpcError> RefusingHandler::answer_request(std::string_view method,
                                                                            const boost::json::value&) {
  return std::unexpected(refused_request(method));
}

std::optional<EngineError> RefusingHandler::take_notification(std::string_view, const boost::json::value&) {
  return std::nullopt;
}

std::optional<EngineError> RefusingHandler::take_failure() { return std::nullopt; }

JsonRpcChannel::JsonRpcChannel(asio::posix::stream_descriptor input, asio::posix::stream_descriptor output,
                               JsonRpcLimits limits)
    : input_(std::move(input)), output_(std::move(output)), limits_(limits), buffer_(limits.read_buffer) {}

JsonRpcChannel open_channel(asio::posix::stream_descriptor input, asio::posix::stream_descriptor output,
                            JsonRpcLimits limits) {
  return JsonRpcChannel(std::move(input), std::move(output), limits);
}

asio::awaitable<bool> write_to_pipe(asio::posix::stream_descriptor& pipe, std::string_view data) {
  boost::system::error_code ignored;
  pipe.native_non_blocking(true, ignored);
  while (!data.empty()) {
    if (!pipe.is_open()) co_return false;
    int error = 0;
    const ssize_t n = write_without_sigpipe(pipe.native_handle(), data, error);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
      auto [ec] = co_await pipe.async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      continue;
    }
    co_return false;
  }
  co_return true;
}

asio::awaitable<Result<void>> write_raw_line(JsonRpcChannel& channel, std::string line) {
  line.push_back('\n');
  // Named first: g++ 12 mishandles a coroutine call's temporaries inside co_await.
  auto writing = write_to_pipe(channel.input_, line);
  const bool written = co_await std::move(writing);
  if (!written) {
    co_return std::unexpected(new_engine_error(EngineErrorKind::Protocol, "the provider closed its input"));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> jsonrpc_write(JsonRpcChannel& channel, const boost::json::value& message) {
  std::string line;
  line.reserve(128);
  try {
    line.append(json::write_sorted(message));
  } catch (const std::exception&) {
    co_return std::unexpected(new_engine_error(EngineErrorKind::Protocol, "a message could not be encoded"));
  }
  co_return co_await write_raw_line(channel, std::move(line));
}

asio::awaitable<Result<json::Value>> jsonrpc_read_message(JsonRpcChannel& channel) {
  for (;;) {
    // Collect one line: up to and including its line feed, at most max_line bytes.
    std::string line;
    bool complete = false;
    while (!complete) {
      if (channel.begin_ == channel.end_) {
        if (channel.output_ended_) break;
        auto [ec, n] = co_await channel.output_.async_read_some(asio::buffer(channel.buffer_),
                                                                asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof || (!ec && n == 0)) {
          channel.output_ended_ = true;
          break;
        }
        if (ec) {
          co_return std::unexpected(
              new_engine_error(EngineErrorKind::Protocol, "the provider output could not be read"));
        }
        channel.begin_ = 0;
        channel.end_ = n;
      }
      const char* start = channel.buffer_.data() + channel.begin_;
      std::size_t available = channel.end_ - channel.begin_;
      std::size_t room = channel.limits_.max_line - line.size();
      std::size_t take = std::min(available, room);
      const void* lf = std::memchr(start, '\n', take);
      if (lf != nullptr) {
        take = static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
        complete = true;
      }
      line.append(start, take);
      channel.begin_ += take;
      if (!complete && line.size() >= channel.limits_.max_line) {
        co_return std::unexpected(
            new_engine_error(EngineErrorKind::Protocol, "the provider sent an oversized message"));
      }
    }
    if (line.empty()) {
      co_return std::unexpected(
          new_engine_error(EngineErrorKind::Protocol, "the provider exited before it answered"));
    }
    std::string text = utf8::lossy(line);
    std::string_view trimmed = utf8::trim_white_space(text);
    if (trimmed.empty()) continue;
    auto value = json::parse_strict(trimmed);
    if (!value || value->as_object() == nullptr) continue;
    co_return std::move(*value);
  }
}

AgentMessageView classify_agent_message(const json::Value& message) {
  AgentMessageView view;
  if (const json::Value* method = member(message, "method")) {
    if (const std::string* name = method->as_string()) view.method = *name;
    view.params = member(message, "params");
    view.id = member(message, "id");
    view.kind = view.id != nullptr ? AgentMessageView::Kind::Request : AgentMessageView::Kind::Notification;
    return view;
  }
  view.id = member(message, "id");
  view.kind = view.id != nullptr ? AgentMessageView::Kind::Answer : AgentMessageView::Kind::Other;
  return view;
}

std::optional<std::uint64_t> answer_id(const json::Value& message) {
  const json::Value* id = member(message, "id");
  if (id == nullptr) return std::nullopt;
  auto number = json::read_unsigned(*id, std::numeric_limits<std::uint64_t>::max());
  if (!number) return std::nullopt;
  return *number;
}

asio::awaitable<Result<void>> serve_agent_message(JsonRpcChannel& channel, const json::Value& message,
                                                  AgentHandler& handler) {
  AgentMessageView view = classify_agent_message(message);
  boost::json::value params = view.params != nullptr ? json::to_boost(*view.params) : boost::json::value(nullptr);
  if (view.kind == AgentMessageView::Kind::Notification) {
    if (auto error = handler.take_notification(view.method, params)) co_return std::unexpected(std::move(*error));
    co_return Result<void>{};
  }
  if (view.kind != AgentMessageView::Kind::Request) co_return Result<void>{};

  auto answer = handler.answer_request(view.method, params);
  // Keys in byte order: "error" < "id" < "jsonrpc" < "result". The agent's id
  // is copied exactly as it wrote it.
  std::string line;
  line.reserve(128);
  line.push_back('{');
  if (!answer) {
    boost::json::object error;
    error["code"] = answer.error().code;
    error["message"] = answer.error().message;
    line.append("\"error\":");
    line.append(json::write_sorted(error));
    line.push_back(',');
  }
  line.append("\"id\":");
  append_strict(line, *view.id);
  line.append(",\"jsonrpc\":\"2.0\"");
  if (answer) {
    line.append(",\"result\":");
    try {
      line.append(json::write_sorted(*answer));
    } catch (const std::exception&) {
      co_return std::unexpected(new_engine_error(EngineErrorKind::Protocol, "a message could not be encoded"));
    }
  }
  line.push_back('}');
  if (auto written = co_await write_raw_line(channel, std::move(line)); !written) co_return written;
  if (auto failure = handler.take_failure()) co_return std::unexpected(std::move(*failure));
  co_return Result<void>{};
}

asio::awaitable<Result<std::expected<boost::json::value, RpcError>>> jsonrpc_request(JsonRpcChannel& channel,
                                                                                     std::string_view method,
                                                                                     boost::json::value params,
                                                                                     AgentHandler& handler) {
  const std::uint64_t id = channel.next_id_++;
  boost::json::object request;
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = std::move(params);
  if (auto written = co_await jsonrpc_write(channel, request); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  for (;;) {
    auto message = co_await jsonrpc_read_message(channel);
    if (!message) co_return std::unexpected(std::move(message.error()));
    AgentMessageView view = classify_agent_message(*message);
    if (view.kind == AgentMessageView::Kind::Request || view.kind == AgentMessageView::Kind::Notification) {
      if (auto served = co_await serve_agent_message(channel, *message, handler); !served) {
        co_return std::unexpected(std::move(served.error()));
      }
      continue;
    }
    if (view.kind != AgentMessageView::Kind::Answer || answer_id(*message) != id) continue;
    if (const json::Value* error = member(*message, "error")) {
      RpcError rpc;
      rpc.code = error_code(member(*error, "code"));
      if (const json::Value* text = member(*error, "message")) {
        if (const std::string* s = text->as_string()) rpc.message = *s;
      }
      co_return std::expected<boost::json::value, RpcError>(std::unexpect, std::move(rpc));
    }
    const json::Value* result = member(*message, "result");
    co_return std::expected<boost::json::value, RpcError>(result != nullptr ? json::to_boost(*result)
                                                                            : boost::json::value(nullptr));
  }
}

asio::awaitable<Result<void>> jsonrpc_notify(JsonRpcChannel& channel, std::string_view method,
                                             boost::json::value params) {
  boost::json::object notification;
  notification["jsonrpc"] = "2.0";
  notification["method"] = method;
  notification["params"] = std::move(params);
  co_return co_await jsonrpc_write(channel, notification);
}

boost::asio::awaitable<Result<boost::json::value>> jsonrpc_call(JsonRpcChannel& channel, std::string_view method,
                                                                boost::json::value params, AgentHandler& handler) {
  auto answer = co_await jsonrpc_request(channel, method, std::move(params), handler);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!*answer) co_return std::unexpected(rpc_error_to_engine_error(answer->error()));
  co_return std::move(**answer);
}

EngineError rpc_error_to_engine_error(const RpcError& error) {
  EngineError engine = new_engine_error(EngineErrorKind::Protocol, error.message);
  if (error.code == -32000) {
    engine.kind = EngineErrorKind::AuthRequired;
    return engine;
  }
  engine.kind = classify_failure(error.message);
  if (error.code == -32601 && engine.kind == EngineErrorKind::Protocol) engine.kind = EngineErrorKind::Unavailable;
  return engine;
}

}  // namespace orv
