/*
 * Runs the JSON-RPC channel against a child process, a Python script whose first argument picks
 * the scenario. Agent starts the script and turns its two pipes into a channel, and run_coroutine
 * drives the conversation to its end. A request gives two nested results: the outer one fails when
 * the exchange itself broke, the inner one holds the agent's result or its error. Handlers deal
 * with what the agent sends meanwhile: RefusingHandler turns requests down, RecordingHandler
 * answers them and can end the request with a failure. The last test checks message classification
 * without a child.
 */
#include "local-providers/jsonrpc/channel.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tests/http/support/run.hpp"
#include "tests/jsonrpc/child.hpp"

namespace orv {
namespace {

namespace asio = boost::asio;
using Answer = std::expected<boost::json::value, RpcError>;

// A conversation with the scripted agent in one scenario.
std::vector<std::string> agent_command(std::vector<std::string> args) {
  // The scenario and its arguments follow the script: {"long_lines", "99"} becomes python3, the
  // script's path, long_lines, 99.
  args.insert(args.begin(), {"python3", ORV_TEST_AGENT});
  return args;
}

struct Agent {
  test::PipedChild child;
  explicit Agent(std::vector<std::string> args) : child(agent_command(std::move(args))) {}
  // Passes both pipe ends on to the channel, so it can be called once per agent. The child object
  // keeps only the pid, and dropping the channel closes the agent's input.
  asio::awaitable<JsonRpcChannel> channel(JsonRpcLimits limits = {}) {
    auto ex = co_await asio::this_coro::executor;
    co_return open_channel(asio::posix::stream_descriptor(ex, child.take_stdin()),
                           asio::posix::stream_descriptor(ex, child.take_stdout()), limits);
  }
};

boost::json::value params_of(std::string_view text) { return boost::json::parse(text); }

TEST(JsonRpcChannel, SkipsStrayOutputAndNumbersRequestsFromOne) {
  Agent agent({"banner"});
  // The lambda is a temporary that lives until run_coroutine returns, so its captures by reference
  // stay valid through every suspension of the coroutine.
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto channel = co_await agent.channel();
    RefusingHandler handler;
    EXPECT_EQ(channel.next_id(), 1u);
    auto first = co_await jsonrpc_request(channel, "initialize", params_of(R"({"b":[true,null],"a":1})"), handler);
    // The agent returns the line it read under "seen", which shows the exact bytes sent. The
    // parameters go in with "b" before "a" and must arrive sorted.
    EXPECT_TRUE(first && *first);
    EXPECT_EQ(first->value().at("seen").as_string(),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"a\":1,\"b\":[true,null]}}\n");
    auto second = co_await jsonrpc_request(channel, "session/new", boost::json::object{}, handler);
    EXPECT_TRUE(second && *second);
    EXPECT_EQ(second->value().at("seen").as_string(),
              "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"session/new\",\"params\":{}}\n");
  }());
}

// An answer whose id does not match is passed over, not reported. The request therefore reads on
// until the agent's output ends, and that end is the error expected here.
TEST(JsonRpcChannel, OnlyAPlainIntegerIdMatchesTheRequest) {
  Agent agent({"odd_ids"});
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto channel = co_await agent.channel();
    RefusingHandler handler;
    auto answer = co_await jsonrpc_request(channel, "initialize", nullptr, handler);
    EXPECT_FALSE(answer.has_value());
    // The ASSERT macros leave with a plain `return`, which a coroutine does not allow, so the
    // checks in coroutines are EXPECT with an `if` before the value is used.
    if (!answer) {
      EXPECT_EQ(answer.error(), new_engine_error(EngineErrorKind::Protocol, "the provider exited before it answered"));
    }
  }());
}

TEST(JsonRpcChannel, AnErrorKeyMakesAFailureWhateverItsValue) {
  Agent agent({"error_null"});
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto channel = co_await agent.channel();
    RefusingHandler handler;
    auto answer = co_await jsonrpc_request(channel, "x", nullptr, handler);
    EXPECT_TRUE(answer.has_value());
    if (answer) {
      EXPECT_FALSE(answer->has_value());
      // The exchange worked, so the failure is the inner one. An error value that carries neither
      // code nor message reads as code 0 and an empty text.
      if (!answer->has_value()) { EXPECT_EQ(answer->error(), (RpcError{0, ""})); }
    }
  }());
}

TEST(JsonRpcChannel, AgentErrorsAndTheirKinds) {
  struct Case {
    // Kept as text because neither 1.5 nor a number of twenty digits fits the std::int64_t of
    // read_code; both are expected to read as 0.
    const char* code;
    const char* message;
    std::int64_t read_code;
    EngineErrorKind kind;
  };
  // The message can outrank the code: -32601 means Unavailable with "method not found" but
  // UsageLimit with "quota exceeded". For -32603 the two rows differ by their text alone, while
  // -32000 gives AuthRequired with a text that says nothing about a login.
  const Case cases[] = {
      {"1.5", "odd", 0, EngineErrorKind::Protocol},
      {"99999999999999999999", "too big", 0, EngineErrorKind::Protocol},
      {"-32000", "anything at all", -32000, EngineErrorKind::AuthRequired},
      {"-32601", "method not found", -32601, EngineErrorKind::Unavailable},
      {"-32601", "quota exceeded", -32601, EngineErrorKind::UsageLimit},
      {"-32603", "you hit a rate limit", -32603, EngineErrorKind::UsageLimit},
      {"-32603", "please log in", -32603, EngineErrorKind::AuthRequired},
      {"-32602", "bad params", -32602, EngineErrorKind::Protocol},
  };
  Agent agent({"error_answer"});
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto channel = co_await agent.channel();
    RefusingHandler handler;
    // All rows share one agent and one channel, so an error answer must leave the channel usable
    // for the next request.
    for (const auto& c : cases) {
      boost::json::object params{{"code", c.code}, {"message", c.message}};
      auto answer = co_await jsonrpc_request(channel, "turn", params, handler);
      EXPECT_TRUE(answer && !answer->has_value()) << c.code;
      // Skips only this row; the result must not be read when the check above has failed.
      if (!answer || answer->has_value()) continue;
      EXPECT_EQ(answer->error().code, c.read_code) << c.code;
      EXPECT_EQ(answer->error().message, c.message);
      EngineError error = rpc_error_to_engine_error(answer->error());
      EXPECT_EQ(error.kind, c.kind) << c.code << " " << c.message;
      EXPECT_EQ(error.message, c.message);
    }
  }());
}

TEST(JsonRpcChannel, TheRefusingHandlerAnswersEveryAgentRequestWithItsOwnId) {
  Agent agent({"agent_requests"});
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto channel = co_await agent.channel();
    RefusingHandler handler;
    auto answer = co_await jsonrpc_request(channel, "session/prompt", nullptr, handler);
    EXPECT_TRUE(answer && *answer);
    if (!answer || !*answer) co_return;
    // The agent collects the lines it got in reply to its own requests and returns them in its
    // final answer.
    const auto& seen = answer->value().at("answers").as_array();
    std::vector<std::string> lines;
    for (const auto& s : seen) lines.emplace_back(s.as_string());
    // Holds the end of the message together with the closing of the error object, so each expected
    // line below goes on with its "id".
    const std::string tail = " is refused: Orvesta Chat Mode runs no tools\"},";
    // The ids must come back as they were sent: null, a string, and an object whose 1.50 keeps its
    // last zero. The third request has the number 7 as its method, so no name stands before " is
    // refused".
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "{\"error\":{\"code\":-32601,\"message\":\"fs/write_text_file" + tail +
                             "\"id\":null,\"jsonrpc\":\"2.0\"}\n",
                         "{\"error\":{\"code\":-32601,\"message\":\"session/request_permission" + tail +
                             "\"id\":\"abc\",\"jsonrpc\":\"2.0\"}\n",
                         "{\"error\":{\"code\":-32601,\"message\":\"" + tail + "\"id\":{\"n\":1.50},\"jsonrpc\":\"2.0\"}\n",
                     }));
  }());
}

// Answers with a result, records notifications, and fails after its second answer.
class RecordingHandler final : public AgentHandler {
 public:
  std::expected<boost::json::value, RpcError> answer_request(std::string_view method,
                                                             const boost::json::value&) override {
    methods.emplace_back(method);
    // The failure is only noted here while the answer is still returned, so the channel can send
    // that answer before it collects the failure through take_failure.
    if (methods.size() == 2) failure = new_engine_error(EngineErrorKind::ToolDenied, "the agent asked twice");
    return boost::json::value(boost::json::object{{"outcome", "cancelled"}});
  }
  std::optional<EngineError> take_notification(std::string_view method, const boost::json::value& params) override {
    // Stored as the method, a space and the parameters, for example "fail/now {}".
    notifications.emplace_back(std::string(method) + " " + boost::json::serialize(params));
    if (method == "fail/now") return new_engine_error(EngineErrorKind::Protocol, "the agent failed");
    return std::nullopt;
  }
  // The exchange clears the stored failure, so it is handed out once and does not end a later
  // request too.
  std::optional<EngineError> take_failure() override { return std::exchange(failure, std::nullopt); }

  std::vector<std::string> methods;
  std::vector<std::string> notifications;
  std::optional<EngineError> failure;
};

TEST(JsonRpcChannel, AHandlerFailureEndsTheRequestAfterTheAgentHasItsAnswer) {
  Agent agent({"agent_requests"});
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto channel = co_await agent.channel();
    RecordingHandler handler;
    auto answer = co_await jsonrpc_request(channel, "session/prompt", nullptr, handler);
    EXPECT_FALSE(answer.has_value());
    if (!answer) { EXPECT_EQ(answer.error().message, "the agent asked twice"); }
    // The agent writes its third message only after it has read the second answer.
    auto next = co_await jsonrpc_read_message(channel);
    EXPECT_TRUE(next.has_value());
    // The third message was still unread when the request ended, so it can be read from the
    // channel directly.
    if (next) { EXPECT_EQ(write_strict_compact(*next), R"({"id":{"n":1.50},"method":7})"); }
    // Two entries, not three: the third message was read without the handler.
    EXPECT_EQ(handler.methods, (std::vector<std::string>{"fs/write_text_file", "session/request_permission"}));
  }());
}

// Here the failure comes straight from take_notification, with no answer to send first, and its
// message becomes the error of the pending request.
TEST(JsonRpcChannel, ANotificationErrorEndsTheRequest) {
  Agent agent({"notify_fail"});
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto channel = co_await agent.channel();
    RecordingHandler handler;
    auto answer = co_await jsonrpc_request(channel, "session/prompt", nullptr, handler);
    EXPECT_FALSE(answer.has_value());
    if (!answer) { EXPECT_EQ(answer.error().message, "the agent failed"); }
    EXPECT_EQ(handler.notifications, (std::vector<std::string>{"fail/now {}"}));
  }());
}

TEST(JsonRpcChannel, TheLineBound) {
  struct Case {
    std::vector<std::string> args;
    std::size_t max_line;
    bool parsed;
  };
  // At the system's bound: a line of 8,388,607 bytes and its line feed reads;
  // 8,388,608 bytes without one fail. The bound is a parameter, so also at a small one.
  const Case cases[] = {
      {{"long_lines", "8388607"}, 8 * 1024 * 1024, true},
      {{"unfinished_line", "8388608"}, 8 * 1024 * 1024, false},
      {{"long_lines", "99"}, 100, true},
      {{"long_lines", "100"}, 100, false},
  };
  for (const auto& c : cases) {
    // Agent takes a copy. agent_command puts two entries in front of its own list, while c.args[1]
    // must stay the length for the checks below.
    Agent agent(c.args);
    test::run_coroutine([&]() -> asio::awaitable<void> {
      auto channel = co_await agent.channel(JsonRpcLimits{c.max_line, 8192});
      RefusingHandler handler;
      auto answer = co_await jsonrpc_request(channel, "x", nullptr, handler);
      if (c.parsed) {
        EXPECT_TRUE(answer && *answer) << c.args[1];
        if (answer && *answer) {
          // 36 is the size of {"id":1,"jsonrpc":"2.0","result":""}, the part of the line around
          // the text. A line of 99 bytes thus carries a string of 63.
          EXPECT_EQ(answer->value().as_string().size(), std::stoul(c.args[1]) - 36);
        }
      } else {
        EXPECT_FALSE(answer.has_value()) << c.args[1];
        if (!answer) { EXPECT_EQ(answer.error().message, "the provider sent an oversized message"); }
      }
    }());
  }
}

// The end of the output closes an open line, so the rest still counts as a message. Only the read
// after it reports that the agent has exited.
TEST(JsonRpcChannel, ALastLineWithoutLineFeedStillReads) {
  Agent agent({"no_newline"});
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto channel = co_await agent.channel();
    RefusingHandler handler;
    auto answer = co_await jsonrpc_request(channel, "x", nullptr, handler);
    EXPECT_TRUE(answer && *answer);
    if (answer && *answer) { EXPECT_EQ(answer->value(), boost::json::value("last")); }
    auto next = co_await jsonrpc_read_message(channel);
    EXPECT_FALSE(next.has_value());
    if (!next) { EXPECT_EQ(next.error().message, "the provider exited before it answered"); }
  }());
}

TEST(JsonRpcChannel, InvalidUtf8ArrivesAsReplacementCharacters) {
  Agent agent({"invalid_utf8"});
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto channel = co_await agent.channel();
    RefusingHandler handler;
    auto answer = co_await jsonrpc_request(channel, "x", nullptr, handler);
    EXPECT_TRUE(answer && *answer);
    // EF BF BD is U+FFFD in UTF-8. The literal is split before the "b" because a hex escape takes
    // in every hex digit that follows, and b is one.
    if (answer && *answer) { EXPECT_EQ(answer->value(), boost::json::value("a\xEF\xBF\xBD" "b\xEF\xBF\xBD")); }
  }());
}

TEST(JsonRpcChannel, WritingToAnAgentThatHasGoneFails) {
  Agent agent({"exit_now"});
  // Waiting for the exit first makes the result certain: with the agent alive, the write could
  // land in the pipe's buffer and succeed.
  int status = 0;
  ::waitpid(agent.child.pid, &status, 0);
  // The child is already reaped, so the destructor must not signal or wait for this pid again.
  agent.child.pid = -1;
  test::run_coroutine([&]() -> asio::awaitable<void> {
    auto channel = co_await agent.channel();
    auto written = co_await jsonrpc_notify(channel, "initialized", boost::json::object{});
    EXPECT_FALSE(written.has_value());
    if (!written) { EXPECT_EQ(written.error().message, "the provider closed its input"); }
  }());
  // The write raised no SIGPIPE that the process still holds, and the
  // channel left the signal's disposition as it found it (the default, which
  // would have ended this test had the signal been delivered).
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(JsonRpcChannel, NotificationsAreCompactSortedLines) {
  auto file = std::filesystem::temp_directory_path() / ("jsonrpc-record-" + std::to_string(::getpid()));
  {
    Agent agent({"record", file.string()});
    test::run_coroutine([&]() -> asio::awaitable<void> {
      auto channel = co_await agent.channel();
      auto written = co_await jsonrpc_notify(channel, "initialized", params_of(R"({"z":"\u00e9\n","a":[1.5,{"y":0,"b":-1}]})"));
      EXPECT_TRUE(written.has_value());
    }());  // the channel is dropped here: the agent sees the end of its input
    // The recorded file is read only after the agent has exited. It can exit because the channel
    // owned the write end of its input and closed it above.
    int status = 0;
    ::waitpid(agent.child.pid, &status, 0);
    agent.child.pid = -1;
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(file);
  EXPECT_EQ(text.str(),
            "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\",\"params\":{\"a\":[1.5,{\"b\":-1,\"y\":0}],\"z\":\"\xC3\xA9\\n\"}}\n");
}

TEST(JsonRpcMessages, Classification) {
  struct Case {
    const char* text;
    AgentMessageView::Kind kind;
    // Compared in the Answer rows only; in the others it is a placeholder.
    std::optional<std::uint64_t> id;
  };
  using K = AgentMessageView::Kind;
  // The presence of a key decides, not its value: "method" with "id" is a request even when the id
  // is null, and "method" alone is a notification even when it is null. Without "method", an "id"
  // makes an answer. Its number counts only when written as a plain integer from 0 up, so 1.0,
  // 1e0, "1" and -1 give none.
  const Case cases[] = {
      {R"({"method":"a","id":0})", K::Request, std::nullopt},
      {R"({"method":"a","id":null})", K::Request, std::nullopt},
      {R"({"method":null})", K::Notification, std::nullopt},
      {R"({"id":0,"result":1})", K::Answer, 0},
      {R"({"id":1.0,"result":1})", K::Answer, std::nullopt},
      {R"({"id":"1","result":1})", K::Answer, std::nullopt},
      {R"({"id":-1,"result":1})", K::Answer, std::nullopt},
      {R"({"id":1e0,"result":1})", K::Answer, std::nullopt},
      {R"({"result":1})", K::Other, std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = json::parse_strict(c.text);
    ASSERT_TRUE(value) << c.text;
    auto view = classify_agent_message(*value);
    EXPECT_EQ(view.kind, c.kind) << c.text;
    if (c.kind == K::Answer) { EXPECT_EQ(answer_id(*value), c.id) << c.text; }
  }
}

}  // namespace
}  // namespace orv
