/*
 * Runs the Claude conversation against a Python script that plays the command line program, with a
 * scenario name choosing what it prints. Each run starts the script as a child, takes over its
 * pipes and drives the conversation to its end. A run is judged by two things: the returned stop
 * reason or error, and the text deltas that reached the event log through the sink. The argument
 * list is checked separately, without a process.
 */
#include "local-providers/claude/claude.hpp"

#include <gtest/gtest.h>

#include "tests/support/agent_child.hpp"

namespace orv {
namespace {

namespace asio = boost::asio;

TEST(ClaudeArgs, EverythingOffAndTheModelLast) {
  const std::vector<std::string> fixed = {
      "-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--tools", "",
      "--setting-sources", "", "--settings", R"({"disableAllHooks":true})", "--disable-slash-commands",
      "--strict-mcp-config", "--permission-mode", "dontAsk", "--no-session-persistence"};
  EXPECT_EQ(claude_args(std::nullopt), fixed);
  // Index 10 is the JSON after --settings; its length shows that no blank or quote slipped in.
  EXPECT_EQ(fixed[10].size(), 24u);
  auto with_model = fixed;
  // The model name stays one argument, spaces included.
  with_model.insert(with_model.end(), {"--model", "claude sonnet 4"});
  EXPECT_EQ(claude_args("claude sonnet 4"), with_model);
}

class ClaudeTurnTest : public ::testing::Test {
 protected:
  // Blocks until the conversation is over, which is why the coroutine may use the local child and
  // the parameters by reference.
  Result<std::string> converse(const std::string& scenario, std::string prompt = "hi", ClaudeLimits limits = {}) {
    auto child = test::start_child(host_, "/usr/bin/python3", {ORV_FAKE_CLAUDE, scenario}, folder_.path());
    return test::run_on(runtime_, [&]() -> asio::awaitable<Result<std::string>> {
      auto stdio = take_stdio(child, "Claude");
      if (!stdio) co_return std::unexpected(stdio.error());
      co_return co_await claude_conversation(std::move(*stdio), std::move(prompt), sink_, limits);
    });
  }

  test::TestFolder folder_;
  host::ProviderHost host_ = test::unconfined_host(folder_.path());
  rt::Runtime runtime_;
  test::EventLog log_;
  // Made from log_, so it has to be declared after it.
  TurnEventSink sink_ = log_.sink();
};

TEST_F(ClaudeTurnTest, StreamedTextIsHandedOnOnceAndStrayLinesSkipped) {
  EXPECT_EQ(converse("stream"), "max_tokens");
  EXPECT_EQ(log_.deltas(), (std::vector<std::string>{"Hel", "", "lo"}));
}

TEST_F(ClaudeTurnTest, WithoutStreamEventsTheWholeMessageIsTheAnswer) {
  EXPECT_EQ(converse("whole"), "end_turn");
  EXPECT_EQ(log_.deltas(), (std::vector<std::string>{"A", "", "B"}));
}

TEST_F(ClaudeTurnTest, EndingsOfATurn) {
  struct Case {
    std::string scenario;
    Result<std::string> want;
    // What had gone out before the turn ended. A failure does not take text back: "exit" fails and
    // still leaves "partial".
    std::vector<std::string> deltas;
  };
  const std::string tool = "Claude started a tool; Chat Mode runs none";
  const Case cases[] = {
      {"tool-stream", fail(EngineErrorKind::ToolDenied, tool), {"Let me look"}},
      // Every item is judged before any text goes out.
      {"tool-assistant", fail(EngineErrorKind::ToolDenied, tool), {}},
      {"no-subtype", fail(EngineErrorKind::Protocol, "something odd"), {}},
      {"rate-limit", fail(EngineErrorKind::UsageLimit, "API Error: rate limit reached for requests"), {}},
      {"max-turns", fail(EngineErrorKind::Protocol, "error_max_turns"), {}},
      // The notice the program makes up without a sign-in is no answer text.
      {"not-logged-in", fail(EngineErrorKind::AuthRequired, "Not logged in · Please run /login"), {}},
      {"exit", fail(EngineErrorKind::Protocol, "Claude exited before it finished"), {"partial"}},
  };
  for (const auto& c : cases) {
    // A new log for each case, because deltas from earlier runs would otherwise add up. The sink
    // must be swapped before the run starts.
    test::EventLog log;
    sink_ = log.sink();
    EXPECT_EQ(converse(c.scenario), c.want) << c.scenario;
    EXPECT_EQ(log.deltas(), c.deltas) << c.scenario;
  }
}

TEST_F(ClaudeTurnTest, ALargePromptGoesInWhileTheOutputIsRead) {
  // 2 MiB in, and the program writes 400 KiB before it reads any of it.
  const std::string prompt(2 * 1024 * 1024, 'p');
  EXPECT_EQ(converse("flood", prompt), "end_turn");
  // The script answers with the number of bytes it received, 2097152, so a lost piece would show.
  EXPECT_EQ(log_.deltas(), std::vector<std::string>{std::to_string(prompt.size())});
  EXPECT_EQ(converse("echo", "Grüße <User>\nzwei Zeilen"), "end_turn");
  // The log still holds the first run's delta, hence only the last one is compared.
  EXPECT_EQ(log_.deltas().back(), "Grüße <User>\nzwei Zeilen");
}

TEST_F(ClaudeTurnTest, LineLengthBound) {
  ClaudeLimits limits;
  limits.max_line = 4096;
  EXPECT_EQ(converse("oversized", "hi", limits), fail(EngineErrorKind::Protocol, "Claude sent an oversized message"));
  // With a bound of exactly the line's length the run gets past it and fails for another reason,
  // the early exit. That shows the bound is inclusive.
  limits.max_line = 5001;  // the last line, without its line feed, fits
  EXPECT_EQ(converse("oversized", "hi", limits), fail(EngineErrorKind::Protocol, "Claude exited before it finished"));
}

}  // namespace
}  // namespace orv
