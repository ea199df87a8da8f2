/*
 * Runs one chat turn over the input and output of a Claude process and returns its stop reason or
 * an error. Two coroutines race: one writes the prompt, closes the input and then parks, while the
 * other reads the output line by line until a line settles the turn. Text goes to the caller's
 * sink as it arrives; a tool call, an error result or an early end of the output fails the turn.
 * The two sides share one flag, set when the prompt could not be written, which the reader
 * consults only once the output has ended.
 */
#include "local-providers/claude/claude.hpp"
// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete when it inlines their class-specific allocation; the pair
// is Asio's own and matches (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <csignal>
#include <cstring>
#include <mutex>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "local-providers/http/classify.hpp"
#include "local-providers/runtime/notify.hpp"
#include "local-providers/runtime/race.hpp"

namespace orv {
namespace asio = boost::asio;
namespace js = boost::json;

// The output flags and ClaudeTurn belong together: stream-json prints one JSON object per line,
// and the partial messages are the "stream_event" lines from which text is passed on early. A flag
// and its value are neighbouring elements, so nothing may be put between them.
std::vector<std::string> claude_args(const std::optional<std::string>& model) {
  std::vector<std::string> args{
      "-p",
      "--output-format",
      "stream-json",
      "--verbose",
      "--include-partial-messages",
      "--tools",
      "",
      "--setting-sources",
      "",
      "--settings",
      R"({"disableAllHooks":true})",
      "--disable-slash-commands",
      "--strict-mcp-config",
      "--permission-mode",
      "dontAsk",
      "--no-session-persistence",
  };
  if (model) {
    args.emplace_back("--model");
    args.push_back(*model);
  }
  return args;
}

namespace {

constexpr std::string_view kToolStarted = "Claude started a tool; Chat Mode runs none";

// Null is accepted so that a find_path result can go straight in; a missing or non-string type is
// no tool.
bool is_tool_block(const js::value* type) {
  if (type == nullptr || !type->is_string()) return false;
  const js::string& name = type->get_string();
  return name == "tool_use" || name == "mcp_tool_use" || name == "server_tool_use";
}

// Follows object keys from the outside in: {"message", "model"} on {"message":{"model":"x"}} gives
// "x". A missing key or a non-object on the way gives null. The pointer leads into `value` and is
// valid only as long as that tree.
const js::value* find_path(const js::value& value, std::initializer_list<std::string_view> path) {
  const js::value* at = &value;
  for (std::string_view key : path) {
    const js::object* object = at->if_object();
    if (object == nullptr) return nullptr;
    auto it = object->find(key);
    if (it == object->end()) return nullptr;
    at = &it->value();
  }
  return at;
}

// Lines of the program's output: up to and including a line feed, at most
// `max_line` bytes per read.
class LineReader {
 public:
  LineReader(asio::posix::stream_descriptor output, const ClaudeLimits& limits)
      : output_(std::move(output)), limits_(limits), buffer_(limits.read_buffer) {}

  // A line (its line feed kept), none at the end of the output, or the error.
  asio::awaitable<Result<std::optional<std::string>>> next() {
    std::string line;
    for (;;) {
      if (begin_ == end_) {
        if (ended_) {
          if (line.empty()) co_return std::optional<std::string>();
          co_return std::optional<std::string>(std::move(line));
        }
        auto [ec, n] = co_await output_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof || (!ec && n == 0)) {
          // The end is only noted here. The next pass hands out a last line that had no line feed,
          // and the call after that gives none.
          ended_ = true;
          continue;
        }
        if (ec) co_return fail(EngineErrorKind::Protocol, "Claude's output could not be read");
        begin_ = 0;
        end_ = n;
      }
      const char* start = buffer_.data() + begin_;
      // `line` is below max_line at this point, or the check at the end of the loop would have
      // returned, so this cannot wrap below zero.
      std::size_t room = limits_.max_line - line.size();
      std::size_t available = std::min(end_ - begin_, room);
      const void* feed = std::memchr(start, '\n', available);
      std::size_t take = feed != nullptr ? static_cast<const char*>(feed) - start + 1 : available;
      line.append(start, take);
      begin_ += take;
      // Bytes after the line feed stay between begin_ and end_ for the next call, so one read can
      // serve several lines.
      if (feed != nullptr) co_return std::optional<std::string>(std::move(line));
      // The line feed counts: with max_line 10, nine bytes and a line feed pass, but ten bytes
      // without one fail.
      if (line.size() >= limits_.max_line) co_return fail(EngineErrorKind::Protocol, "Claude sent an oversized message");
    }
  }

 private:
  asio::posix::stream_descriptor output_;
  ClaudeLimits limits_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

struct WriteState {
  bool failed = false;
};

// Writes the whole prompt and closes the input, then waits to be cancelled
// (the reading side decides the turn).
asio::awaitable<void> write_prompt(asio::posix::stream_descriptor input, std::string prompt,
                                   std::shared_ptr<WriteState> state) {
  auto [ec, n] = co_await asio::async_write(input, asio::buffer(prompt), asio::as_tuple(asio::use_awaitable));
  (void)n;
  // A failed write does not end the turn by itself, as the program may have printed the reason
  // before it closed its input; read_events reads on and uses the flag at the end.
  if (ec) state->failed = true;
  boost::system::error_code ignored;
  // Closing gives the program the end of its input, which tells it that the prompt is complete.
  input.close(ignored);
  // Nobody else can reach this local, so the wait ends only by cancellation. Returning instead
  // would win the race and cut the reader off.
  rt::Notify never;
  co_await never.notified();
}

class ClaudeTurn {
 public:
  explicit ClaudeTurn(const TurnEventSink& sink) : sink_(sink) {}

  // The turn's end once a line decides it.
  std::optional<Result<std::string>> take_line(std::string_view line) {
    // Parses without throwing. The line feed that LineReader keeps is plain white space to JSON,
    // and a line that does not parse is skipped, not treated as an error.
    auto value = [&]() -> std::optional<js::value> {
      boost::system::error_code ec;
      js::value parsed = js::parse(line, ec);
      if (ec) return std::nullopt;
      return parsed;
    }();
    if (!value) return std::nullopt;
    const js::value* type = find_path(*value, {"type"});
    if (type == nullptr || !type->is_string()) return std::nullopt;
    const js::string& kind = type->get_string();
    if (kind == "stream_event") return stream_event(*value);
    if (kind == "assistant") return assistant(*value);
    if (kind == "result") return result(*value);
    return std::nullopt;
  }

 private:
  std::optional<Result<std::string>> stream_event(const js::value& line) {
    // Stands in for a missing "event", so the lookups below find nothing and the line is ignored.
    static const js::value null_event;
    const js::value* event = find_path(line, {"event"});
    if (event == nullptr) event = &null_event;
    if (is_tool_block(find_path(*event, {"content_block", "type"}))) return fail(EngineErrorKind::ToolDenied, kToolStarted);
    const js::value* delta_type = find_path(*event, {"delta", "type"});
    const js::value* text = find_path(*event, {"delta", "text"});
    if (delta_type != nullptr && delta_type->is_string() && delta_type->get_string() == "text_delta" &&
        text != nullptr && text->is_string()) {
      // Remembers that text was streamed, so assistant() does not send the same text again when
      // the whole message follows.
      text_seen_ = true;
      sink_(TurnEvent::delta(std::string(text->get_string())));
    }
    return std::nullopt;
  }

  std::optional<Result<std::string>> assistant(const js::value& line) {
    const js::value* content = find_path(line, {"message", "content"});
    const js::array* items = content != nullptr ? content->if_array() : nullptr;
    if (items == nullptr) return std::nullopt;
    // Every block is checked before any text is passed on, so a message that holds both text and a
    // tool call fails without sending its text.
    for (const js::value& item : *items) {
      if (is_tool_block(find_path(item, {"type"}))) return fail(EngineErrorKind::ToolDenied, kToolStarted);
    }
    if (text_seen_) return std::nullopt;
    // A message the program wrote itself (its sign-in or key notice before an
    // error result) is no answer: it is kept for the error's message.
    const js::value* model = find_path(line, {"message", "model"});
    bool synthetic = (model != nullptr && model->is_string() && model->get_string() == "<synthetic>") ||
                     find_path(line, {"error"}) != nullptr;
    for (const js::value& item : *items) {
      const js::value* text = find_path(item, {"text"});
      if (text == nullptr || !text->is_string()) continue;
      if (synthetic) {
        held_.emplace_back(text->get_string());
      } else {
        sink_(TurnEvent::delta(std::string(text->get_string())));
      }
    }
    return std::nullopt;
  }

  std::optional<Result<std::string>> result(const js::value& line) {
    const js::value* subtype_value = find_path(line, {"subtype"});
    std::string subtype =
        subtype_value != nullptr && subtype_value->is_string() ? std::string(subtype_value->get_string()) : "";
    const js::value* is_error = find_path(line, {"is_error"});
    // Success needs both signs: "is_error" must not be true and the subtype must be "success". A
    // line without a subtype therefore counts as an error.
    if ((is_error != nullptr && is_error->is_bool() && is_error->get_bool()) || subtype != "success") {
      const js::value* text = find_path(line, {"result"});
      // The "result" text comes first, then the subtype. If the chosen one is empty, the first
      // held notice is used, so an empty "result" can still end in the program's sign-in notice.
      std::string message = text != nullptr && text->is_string() ? std::string(text->get_string()) : subtype;
      if (message.empty() && !held_.empty()) message = held_.front();
      EngineError error = new_engine_error(EngineErrorKind::Protocol, message);
      // Protocol was only a placeholder; the kind comes from the message and the subtype read
      // together, so either can decide it.
      error.kind = classify_failure(error.message + " " + subtype);
      return std::unexpected(std::move(error));
    }
    // A successful run whose only text was one the program made up still
    // answered with it.
    for (auto& held : held_) sink_(TurnEvent::delta(std::move(held)));
    const js::value* stop = find_path(line, {"stop_reason"});
    if (stop != nullptr && stop->is_string()) return std::string(stop->get_string());
    return std::string("end_turn");
  }

  // Held by reference, so the caller's sink must outlive the turn.
  const TurnEventSink& sink_;
  bool text_seen_ = false;
  std::vector<std::string> held_;
};

asio::awaitable<Result<std::string>> read_events(LineReader& reader, ClaudeTurn& turn,
                                                 std::shared_ptr<WriteState> written) {
  for (;;) {
    auto line = co_await reader.next();
    if (!line) co_return std::unexpected(std::move(line.error()));
    if (!*line) {
      // Both cases are an early end of the output; a failed prompt write is the more exact cause,
      // so it is named first.
      if (written->failed) co_return fail(EngineErrorKind::Protocol, "Claude closed its input");
      co_return fail(EngineErrorKind::Protocol, "Claude exited before it finished");
    }
    if (auto end = turn.take_line(**line)) co_return std::move(*end);
  }
}

}  // namespace

asio::awaitable<Result<std::string>> claude_conversation(ProviderStdio stdio, std::string prompt,
                                                         const TurnEventSink& sink, ClaudeLimits limits) {
  // A program that closed its input must fail the write with EPIPE, not end
  // the application with SIGPIPE.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor input(executor, stdio.input.release());
  LineReader reader(asio::posix::stream_descriptor(executor, stdio.output.release()), limits);
  ClaudeTurn turn(sink);
  // Shared by both coroutines, so the flag stays valid whichever of them is torn down first.
  auto written = std::make_shared<WriteState>();
  // The reader and the turn are passed by reference and live in this frame, which stays suspended
  // here until the race is over.
  auto outcome = co_await rt::race(read_events(reader, turn, written),
                                   write_prompt(std::move(input), std::move(prompt), written));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return fail(EngineErrorKind::Protocol, "Claude closed its input");
}

}  // namespace orv
