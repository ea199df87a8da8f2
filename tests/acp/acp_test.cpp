/*
 * Tests the ACP client side from its small helpers up to whole conversations with a scripted
 * Python agent. For a conversation the fixture starts the agent, runs the engine's side on the
 * runtime, waits for the process to exit and then parses the log of what the engine wrote. The
 * tests compare the outcome, the streamed deltas and that log. One event log serves every session
 * of a test, so its deltas add up across sessions.
 */
#include "local-providers/acp/acp.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "local-providers/core/json.hpp"
#include "tests/support/agent_child.hpp"

namespace orv {
namespace {

namespace asio = boost::asio;
namespace js = boost::json;

TEST(VersionTriple, ReadsTheFirstRunWithThreeNumbers) {
  struct Case {
    std::string_view text;
    std::optional<VersionTriple> want;
  };
  const Case cases[] = {
      {"agy 1.6.0 (build 2)", VersionTriple{1, 6, 0}},
      {"1..5.1", VersionTriple{1, 5, 1}},
      {"2.0", std::nullopt},
      {"v2.0 then 3.4.5.6", VersionTriple{3, 4, 5}},
      {".1.2.3.", VersionTriple{1, 2, 3}},
      {"4294967295.0.1", VersionTriple{4294967295u, 0, 1}},
      {"4294967296.0.1 1.0.0", VersionTriple{1, 0, 0}},  // an overflowing run is passed over
      {"", std::nullopt},
      {"no digits", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_triple(c.text), c.want) << c.text;
  EXPECT_EQ(VersionTriple(1, 10, 0).text(), "1.10.0");
  // The parts compare as numbers. Compared as text, "1.10.0" would sort before "1.5.1" and a newer
  // version would look older.
  EXPECT_LT((VersionTriple{1, 5, 1}), (VersionTriple{1, 10, 0}));
}

// An exact "oauth-personal" wins although "google-oauth" stands before it; otherwise an id
// containing "oauth" in lower case is taken, so "Oauth" gives none. Entries whose id is a number
// or absent are skipped, and an authMethods that is an object instead of an array gives none.
TEST(PickAuthMethod, PrefersOauthPersonalThenAnyOauth) {
  struct Case {
    std::string_view result;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"authMethods":[{"id":"api-key"},{"id":"google-oauth"},{"id":"oauth-personal"}]})", "oauth-personal"},
      {R"({"authMethods":[{"id":"api-key"},{"id":"use-oauth"}]})", "use-oauth"},
      {R"({"authMethods":[{"id":"api-key"},{"id":"Oauth"}]})", std::nullopt},
      {R"({"authMethods":[{"id":7},{"name":"oauth"},{"id":"x-oauth"}]})", "x-oauth"},
      {R"({"authMethods":{"id":"oauth"}})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_auth_method(js::parse(c.result)), c.want) << c.result;
}

// Sorted keys give one fixed text to compare. The client declares no file access and no terminal,
// in line with the handler's refusals tested below.
TEST(AcpInitialize, ParamsAreTheSameForEveryCaller) {
  EXPECT_EQ(json::write_sorted(acp_initialize_params("1.2.3")),
            R"({"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},)"
            R"("clientInfo":{"name":"orvesta-desktop","title":"Orvesta Desktop","version":"1.2.3"},"protocolVersion":1})");
}

// The two requests are refused in different forms: a permission request gets a normal result whose
// outcome is "cancelled", a file request gets an error with code -32601. Both leave a ToolDenied
// failure behind for the turn to pick up.
TEST(AcpHandler, AnswersEveryRequestAndRecordsTheDenial) {
  AcpHandler handler;
  auto permission = handler.answer_request("session/request_permission", js::parse(R"({"options":[]})"));
  ASSERT_TRUE(permission);
  EXPECT_EQ(js::serialize(*permission), R"({"outcome":{"outcome":"cancelled"}})");
  EXPECT_EQ(handler.take_failure(),
            new_engine_error(EngineErrorKind::ToolDenied, "the agent asked for session/request_permission"));
  // Taking the failure clears it, so the failure read after the next request must come from that
  // request.
  EXPECT_EQ(handler.take_failure(), std::nullopt);

  auto read = handler.answer_request("fs/read_text_file", js::value());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), (RpcError{-32601, "fs/read_text_file is refused: Orvesta Chat Mode runs no tools"}));
  EXPECT_EQ(handler.take_failure(),
            new_engine_error(EngineErrorKind::ToolDenied, "the agent asked for fs/read_text_file"));
}

// A delta needs an agent_message_chunk whose content is of type text and holds a nonempty string;
// thoughts, plans, images and a text of the wrong type are dropped without failing the turn. A
// tool_call fails the turn under session/update but is ignored under session/notice, so the method
// counts as well as the body.
TEST(AcpHandler, StreamsOnlyTextChunksAndEndsOnToolCalls) {
  struct Case {
    std::string_view method;
    std::string_view params;
    // The text the sink must receive; none means that no delta may arrive.
    std::optional<std::string> delta;
    bool fails = false;
  };
  const Case cases[] = {
      {"session/update", R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}})", "hi"},
      {"session/update", R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}}})", {}},
      {"session/update", R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","text":"x"}}})", {}},
      {"session/update", R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":5}}})", {}},
      {"session/update", R"({"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"t"}}})", {}},
      {"session/update", R"({"update":{"sessionUpdate":"plan","entries":[]}})", {}},
      {"session/update", R"({"update":{}})", {}},
      {"session/notice", R"({"update":{"sessionUpdate":"tool_call"}})", {}},
      {"session/update", R"({"update":{"sessionUpdate":"tool_call","toolCallId":"1"}})", {}, true},
      {"session/update", R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"1"}})", {}, true},
  };
  for (const auto& c : cases) {
    // A fresh log and handler for each case keep one row's text or failure out of the next. The
    // handler is given the sink's address, so the sink is declared before it and outlives it.
    test::EventLog log;
    TurnEventSink sink = log.sink();
    AcpHandler handler(&sink);
    auto failed = handler.take_notification(c.method, js::parse(c.params));
    if (c.fails) {
      EXPECT_EQ(failed, new_engine_error(EngineErrorKind::ToolDenied, "the agent started a tool; Chat Mode runs none"))
          << c.params;
    } else {
      EXPECT_EQ(failed, std::nullopt) << c.params;
    }
    // Checked for the failing cases too: a tool call must hand on no text.
    EXPECT_EQ(log.deltas(), c.delta ? std::vector<std::string>{*c.delta} : std::vector<std::string>{}) << c.params;
  }
  // A handler made without a sink must accept a text chunk quietly, with nowhere to send it.
  AcpHandler without_turn;
  EXPECT_EQ(without_turn.take_notification(
                "session/update",
                js::parse(R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}})")),
            std::nullopt);
}

// A session against the scripted agent; the lines the engine wrote are in
// the log.
class AcpSessionTest : public ::testing::Test {
 protected:
  struct Run {
    Result<std::string> outcome;
    std::vector<js::value> sent;  // what the engine wrote, in order
  };

  // Runs one conversation from start to exit. The log path comes from the scenario name, so two
  // runs of the same scenario within one test would share a file; the tests here use each scenario
  // once per test.
  Run session(const std::string& scenario, std::optional<std::string> model, AcpInitializeCheck check = {}) {
    const auto log_path = folder_.path() / ("engine-" + scenario + ".log");
    auto child = test::start_child(host_, "/usr/bin/python3", {ORV_FAKE_ACP_AGENT, scenario, log_path.string()},
                                   folder_.path());
    // The coroutine refers to child, check and model by reference. This works because run_on hands
    // back the finished outcome, so the coroutine has ended before this frame does.
    auto outcome = test::run_on(runtime_, [&]() -> asio::awaitable<Result<std::string>> {
      co_return co_await acp_conversation(child, check, folder_.path(), model, "the prompt", sink_, "1.0.0");
    });
    // The agent has its last answer once it has read to the end of its input.
    child.process().wait_for(std::chrono::seconds(20));
    Run run{std::move(outcome), {}};
    std::istringstream lines(test::read_file(log_path));
    // Each log line is one JSON message. A half-written line would make parse throw, so the log is
    // read after the wait for the agent's exit.
    for (std::string line; std::getline(lines, line);) run.sent.push_back(js::parse(line));
    return run;
  }

  // Answers to the agent's own requests carry no "method" and are left out, so the list shows the
  // engine's own messages in the order written.
  static std::vector<std::string> methods(const Run& run) {
    std::vector<std::string> names;
    for (const auto& m : run.sent) {
      if (m.as_object().contains("method")) names.emplace_back(m.at("method").as_string());
    }
    return names;
  }

  // Members are built in the order declared and destroyed in reverse: host_ takes its path from
  // folder_ and sink_ comes from log_, so folder_ and log_ must each stand before the member that
  // uses them.
  test::TestFolder folder_;
  host::ProviderHost host_ = test::unconfined_host(folder_.path());
  rt::Runtime runtime_;
  test::EventLog log_;
  TurnEventSink sink_ = log_.sink();
};

TEST_F(AcpSessionTest, AModellessTurnSendsNoSetModelAndStreamsTheText) {
  auto run = session("plain", std::nullopt);
  ASSERT_TRUE(run.outcome) << run.outcome.error().message;
  EXPECT_EQ(*run.outcome, "end_turn");
  EXPECT_EQ(log_.deltas(), (std::vector<std::string>{"Hello", ", world"}));
  EXPECT_EQ(methods(run), (std::vector<std::string>{"initialize", "session/new", "session/prompt"}));
  // An assertion that stops the test, since the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(run.sent.size(), 3u);
  EXPECT_EQ(run.sent[1].at("params"), js::parse(R"({"cwd":")" + folder_.path().string() + R"(","mcpServers":[]})"));
  EXPECT_EQ(run.sent[2].at("params"),
            js::parse(R"({"sessionId":"s-1","prompt":[{"type":"text","text":"the prompt"}]})"));
  // The prompt is the third request of the turn, and its id 3 fits ids that count up from 1.
  EXPECT_EQ(run.sent[2].at("id"), 3);
}

// The model request names the session, so it can only follow session/new, and it must precede the
// prompt to have an effect on this turn.
TEST_F(AcpSessionTest, AModelIsSetBeforeThePrompt) {
  auto run = session("plain", "fast-1");
  ASSERT_TRUE(run.outcome) << run.outcome.error().message;
  EXPECT_EQ(methods(run), (std::vector<std::string>{"initialize", "session/new", "session/set_model", "session/prompt"}));
  EXPECT_EQ(run.sent[2].at("params"), js::parse(R"({"sessionId":"s-1","modelId":"fast-1"})"));
}

// The scenario "no-stop" still ends as "end_turn", and "cancelled" is a successful outcome, not an
// error. The refusals of a tool end the turn with the same texts that the handler tests expect.
TEST_F(AcpSessionTest, EndingsOfASession) {
  struct Case {
    std::string scenario;
    std::optional<std::string> model;
    Result<std::string> want;
  };
  const Case cases[] = {
      {"no-stop", {}, "end_turn"},
      {"cancelled", {}, "cancelled"},
      // A turn must not run on another model than the one asked for.
      {"set-model-refused", "fast-1", fail(EngineErrorKind::Unavailable, "Method not found")},
      {"no-session", {}, fail(EngineErrorKind::Protocol, "the agent returned no session")},
      {"needs-sign-in", {}, fail(EngineErrorKind::AuthRequired, "Authentication required")},
      {"permission", {}, fail(EngineErrorKind::ToolDenied, "the agent asked for session/request_permission")},
      {"read-file", {}, fail(EngineErrorKind::ToolDenied, "the agent asked for fs/read_text_file")},
      {"tool-update", {}, fail(EngineErrorKind::ToolDenied, "the agent started a tool; Chat Mode runs none")},
  };
  for (const auto& c : cases) {
    auto run = session(c.scenario, c.model);
    EXPECT_EQ(run.outcome, c.want) << c.scenario;
  }
}

// The last thing written to the agent must be the answer to its request, with the agent's own id
// sent back in its own type: "p1" as a string, 9 as a number. An engine that hung up as soon as it
// saw the denial would fail here.
TEST_F(AcpSessionTest, RequestsAreAnsweredBeforeTheTurnEnds) {
  auto permission = session("permission", std::nullopt);
  ASSERT_FALSE(permission.sent.empty());
  // Parsed values are compared, so the order of keys in the written line does not matter.
  EXPECT_EQ(permission.sent.back(), js::parse(R"({"id":"p1","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"));
  auto read = session("read-file", std::nullopt);
  ASSERT_FALSE(read.sent.empty());
  EXPECT_EQ(read.sent.back(),
            js::parse(R"({"error":{"code":-32601,"message":"fs/read_text_file is refused: Orvesta Chat Mode runs no tools"},)"
                      R"("id":9,"jsonrpc":"2.0"})"));
  // The log still holds deltas from the two sessions before, so only the last one is looked at.
  auto update = session("tool-update", std::nullopt);
  (void)update;
  // The text before the tool call was handed on; nothing after it.
  EXPECT_EQ(log_.deltas().back(), "before ");
}

TEST_F(AcpSessionTest, TheInitializeCheckStopsTheTurnBeforeASession) {
  AcpInitializeCheck refuse = [](const js::value& result) -> std::optional<EngineError> {
    // at() throws on an absent key, so this check needs an agent that reports agentInfo.version.
    if (result.at("agentInfo").at("version") == "1.5.0") return new_engine_error(EngineErrorKind::Unavailable, "old");
    return std::nullopt;
  };
  auto old = session("old", std::nullopt, refuse);
  EXPECT_EQ(old.outcome, fail(EngineErrorKind::Unavailable, "old"));
  // Nothing follows "initialize": the check's error ends the turn before session/new is written.
  EXPECT_EQ(methods(old), std::vector<std::string>{"initialize"});
  auto fresh = session("new", std::nullopt, refuse);
  EXPECT_TRUE(fresh.outcome);
}

}  // namespace
}  // namespace orv
