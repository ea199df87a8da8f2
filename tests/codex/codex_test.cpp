/*
 * Tests the Codex side from its pure parts up to whole conversations. The server listing, the
 * argument list, the error mapping and the message handler are called directly with JSON text.
 * Conversations run against a Python script that logs the messages it receives, so a test can
 * check both the outcome and what was sent. The listing is tried with small shell scripts placed
 * first on the search path under the program's name.
 */
#include "local-providers/codex/codex.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/agent_child.hpp"

namespace orv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace js = boost::json;

constexpr std::string_view kListingFailed = "Codex MCP servers could not be listed, so nothing ran";
constexpr std::string_view kUnsafeName = "a Codex MCP server name cannot be switched off safely, so nothing ran";

TEST(McpServerList, KeepsTheEnabledNamesInOrder) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string text;
    Result<Names> want;
  };
  // 128 characters is the longest name accepted; the same name with an x added, 129, is refused
  // below.
  const std::string long_name(128, 'n');
  // An entry may be an object or a [name, enabled] pair, and both may be mixed in one list.
  // Unclear input fails the whole listing instead of being skipped: a missing or non-boolean flag,
  // a repeated key, a third item in a pair, or text after the array. Enabled names must be
  // non-empty and free of control characters, including DEL and U+0085, but other non-ASCII
  // letters pass.
  const Case cases[] = {
      {"  []\n", Names{}},
      {R"([{"name":"docs","enabled":true,"transport":{"type":"stdio"}},{"name":"off","enabled":false}])", Names{"docs"}},
      {R"([["a",true],{"name":"b","enabled":true},["c",false]])", Names{"a", "b"}},
      {R"([{"name":")" + long_name + R"(","enabled":true}])", Names{long_name}},
      // A disabled server's name is never switched off, so it is not judged.
      {R"([{"name":"bad\tname","enabled":false}])", Names{}},
      {"not json", fail(EngineErrorKind::Sandbox, kListingFailed)},
      {R"({"name":"docs","enabled":true})", fail(EngineErrorKind::Sandbox, kListingFailed)},
      {R"([{"name":"docs"}])", fail(EngineErrorKind::Sandbox, kListingFailed)},
      {R"([{"name":"docs","enabled":"yes"}])", fail(EngineErrorKind::Sandbox, kListingFailed)},
      {R"([{"name":"docs","enabled":true,"enabled":false}])", fail(EngineErrorKind::Sandbox, kListingFailed)},
      {R"([["a",true,1]])", fail(EngineErrorKind::Sandbox, kListingFailed)},
      {R"([] trailing)", fail(EngineErrorKind::Sandbox, kListingFailed)},
      {R"([{"name":")" + long_name + R"(x","enabled":true}])", fail(EngineErrorKind::Sandbox, kUnsafeName)},
      {R"([{"name":"bad\tname","enabled":true}])", fail(EngineErrorKind::Sandbox, kUnsafeName)},
      {R"([{"name":"","enabled":true}])", fail(EngineErrorKind::Sandbox, kUnsafeName)},
      {R"([{"name":"c1\u0085","enabled":true}])", fail(EngineErrorKind::Sandbox, kUnsafeName)},
      {R"([{"name":"del\u007f","enabled":true}])", fail(EngineErrorKind::Sandbox, kUnsafeName)},
      {R"([{"name":"ünïcode","enabled":true}])", Names{"ünïcode"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mcp_server_list(c.text), c.want) << c.text;
}

TEST(CodexAppServerArgs, SwitchesEveryNamedServerOff) {
  // These five switches are present whatever servers are named, and they stand after the inline
  // table and before the per-server entries.
  const std::vector<std::string> switches = {
      "--config", "features.connectors=false", "--config", "features.plugins=false",   "--config",
      "features.apps=false", "--config", "features.hooks=false", "--config", "features.codex_hooks=false"};
  // Without names there is no mcp_servers argument at all, not even an empty table.
  std::vector<std::string> none{"app-server"};
  none.insert(none.end(), switches.begin(), switches.end());
  EXPECT_EQ(codex_app_server_args({}), none);

  // A plain name is switched off twice: once in the inline table and once more by its dotted path
  // at the end.
  std::vector<std::string> docs{"app-server", "--config", R"(mcp_servers={"docs"={enabled=false}})"};
  docs.insert(docs.end(), switches.begin(), switches.end());
  docs.insert(docs.end(), {"--config", "mcp_servers.docs.enabled=false"});
  EXPECT_EQ(codex_app_server_args({"docs"}), docs);

  // Names with "." or "=" stand only in the inline table; quotes and
  // backslashes are escaped there.
  std::vector<std::string> odd{"app-server", "--config",
                               R"(mcp_servers={"a.b"={enabled=false},"x=y"={enabled=false},"q\"\\"={enabled=false}})"};
  odd.insert(odd.end(), switches.begin(), switches.end());
  odd.insert(odd.end(), {"--config", R"(mcp_servers.q"\.enabled=false)"});
  EXPECT_EQ(codex_app_server_args({"a.b", "x=y", R"(q"\)"}), odd);
}

TEST(CodexError, MessageAndKindFromTheWholeObject) {
  struct Case {
    std::optional<std::string> error;
    EngineError want;
  };
  // The kind can come from fields other than the message: "stopped" alone would be a protocol
  // error, but the limit details beside it make it a usage limit. An empty message is kept as it
  // is, whereas a number or a missing error falls back to "Codex failed".
  const Case cases[] = {
      {R"({"message":"the model is overloaded"})", new_engine_error(EngineErrorKind::Protocol, "the model is overloaded")},
      {R"({"message":"stopped","codexErrorInfo":"usageLimitExceeded","detail":"rate limit reached"})",
       new_engine_error(EngineErrorKind::UsageLimit, "stopped")},
      {R"({"message":""})", new_engine_error(EngineErrorKind::Protocol, "")},
      {R"({"message":7})", new_engine_error(EngineErrorKind::Protocol, "Codex failed")},
      {R"({"message":"Not logged in"})", new_engine_error(EngineErrorKind::AuthRequired, "Not logged in")},
      {std::nullopt, new_engine_error(EngineErrorKind::Protocol, "Codex failed")},
  };
  for (const auto& c : cases) {
    js::value parsed = c.error ? js::parse(*c.error) : js::value();
    // A null pointer stands for no error object; the null value parsed in that case is never
    // passed on.
    EXPECT_EQ(codex_error(c.error ? &parsed : nullptr), c.want) << c.error.value_or("none");
  }
  js::value long_message = {{"message", std::string(1000, 'm')}};
  // Long messages are cut, here from 1000 characters to 400.
  EXPECT_EQ(codex_error(&long_message).message.size(), 400u);
}

TEST(CodexHandler, DeclinesApprovalsAndRefusesOtherRequests) {
  // No sink is needed, since requests produce no text.
  CodexHandler handler(nullptr);
  for (std::string_view method :
       {"item/commandExecution/requestApproval", "item/fileChange/requestApproval", "execCommandApproval",
        "applyPatchApproval"}) {
    // Each request has two effects: the returned answer goes back to the agent, and a failure is
    // kept aside for the caller to fetch. One handler serves all four methods because take_failure
    // empties that store each time.
    auto answer = handler.answer_request(method, js::value());
    ASSERT_TRUE(answer) << method;
    EXPECT_EQ(js::serialize(*answer), R"({"decision":"decline"})");
    EXPECT_EQ(handler.take_failure(),
              new_engine_error(EngineErrorKind::ToolDenied, "Codex asked for " + std::string(method)));
  }
  auto other = handler.answer_request("item/tool/call", js::value());
  ASSERT_FALSE(other);
  // -32601 is the JSON-RPC code for an unknown method. Unlike an approval, this request gets an
  // error and not a decision.
  EXPECT_EQ(other.error(), (RpcError{-32601, "item/tool/call is refused: Orvesta Chat Mode runs no tools"}));
  EXPECT_EQ(handler.take_failure(), new_engine_error(EngineErrorKind::ToolDenied, "Codex asked for item/tool/call"));
  // The failure was already taken by the call before, so a second one finds nothing.
  EXPECT_EQ(handler.take_failure(), std::nullopt);
}

TEST(CodexHandler, NotificationsDecideTheTurn) {
  struct Case {
    // Method and params of each notification, in the order they arrive.
    std::vector<std::pair<std::string, std::string>> notes;
    // Empty while the turn is still open; otherwise the final stop reason or error.
    std::optional<Result<std::string>> outcome;
    std::optional<EngineError> failure = {};  // of the last notification
  };
  // An error outweighs a completed turn whichever of them comes first. Only a willRetry that is
  // the boolean true makes an error harmless; the string "true" does not. A started tool item is
  // reported through the return value and leaves the outcome open, and an item without a type is
  // treated as a tool, which leaves the gap in "started a  item". Completed items are not judged.
  const Case cases[] = {
      {{{"turn/completed", R"({"turn":{"status":"completed"}})"}}, "end_turn"},
      {{{"turn/completed", R"({"turn":{"status":"interrupted"}})"}}, "interrupted"},
      {{{"turn/completed", R"({"turn":{"status":"failed"}})"}}, fail(EngineErrorKind::Protocol, "Codex failed")},
      {{{"turn/completed", R"({"turn":{"status":"failed","error":{"message":"boom"}}})"}},
       fail(EngineErrorKind::Protocol, "boom")},
      {{{"turn/completed", R"({})"}}, fail(EngineErrorKind::Protocol, "Codex failed")},
      {{{"error", R"({"error":{"message":"retrying"},"willRetry":true})"}}, std::nullopt},
      {{{"error", R"({"error":{"message":"retrying"},"willRetry":true})"}, {"turn/completed", R"({"turn":{"status":"completed"}})"}},
       "end_turn"},
      {{{"error", R"({"error":{"message":"gone"},"willRetry":false})"}, {"turn/completed", R"({"turn":{"status":"completed"}})"}},
       fail(EngineErrorKind::Protocol, "gone")},
      {{{"error", R"({"error":{"message":"gone"},"willRetry":"true"})"}}, fail(EngineErrorKind::Protocol, "gone")},
      {{{"turn/completed", R"({"turn":{"status":"completed"}})"}, {"error", R"({"error":{"message":"late"}})"}},
       fail(EngineErrorKind::Protocol, "late")},
      {{{"item/started", R"({"item":{"type":"reasoning"}})"}, {"item/started", R"({"item":{"type":"contextCompaction"}})"}},
       std::nullopt},
      {{{"item/started", R"({"item":{"type":"commandExecution"}})"}},
       std::nullopt,
       new_engine_error(EngineErrorKind::ToolDenied, "Codex started a commandExecution item")},
      {{{"item/started", R"({"item":{}})"}}, std::nullopt, new_engine_error(EngineErrorKind::ToolDenied, "Codex started a  item")},
      {{{"item/completed", R"({"item":{"type":"commandExecution"}})"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new handler per case, as it carries its state from one notification to the next.
    CodexHandler handler(nullptr);
    std::optional<EngineError> failure;
    // Overwritten in each round, so only the last notification's failure is compared.
    for (const auto& [method, params] : c.notes) failure = handler.take_notification(method, js::parse(params));
    EXPECT_EQ(failure, c.failure) << c.notes.front().second;
    EXPECT_EQ(handler.take_outcome(), c.outcome) << c.notes.front().second;
  }
}

TEST(CodexHandler, HandsOnNonEmptyDeltas) {
  test::EventLog log;
  TurnEventSink sink = log.sink();
  // The handler gets a pointer to the sink, so the sink has to outlive it.
  CodexHandler handler(&sink);
  // Five notifications but two deltas: the empty text, the number and the missing field are
  // dropped without a failure.
  for (auto params : {R"({"delta":"a"})", R"({"delta":""})", R"({"delta":5})", R"({})", R"({"delta":"b"})"}) {
    EXPECT_EQ(handler.take_notification("item/agentMessage/delta", js::parse(params)), std::nullopt);
  }
  EXPECT_EQ(log.deltas(), (std::vector<std::string>{"a", "b"}));
}

class CodexConversationTest : public ::testing::Test {
 protected:
  // The result of a conversation together with the messages the agent received, in order.
  struct Run {
    Result<std::string> outcome;
    std::vector<js::value> sent;
  };

  Run converse(const std::string& scenario, std::optional<std::string> model = std::nullopt) {
    // One log per scenario, so that runs in the same folder do not mix their messages.
    const auto log_path = folder_.path() / ("engine-" + scenario + ".log");
    auto child =
        test::start_child(host_, "/usr/bin/python3", {ORV_FAKE_CODEX, scenario, log_path.string()}, folder_.path());
    auto outcome = test::run_on(runtime_, [&]() -> asio::awaitable<Result<std::string>> {
      auto stdio = take_stdio(child, "Codex");
      if (!stdio) co_return std::unexpected(stdio.error());
      // The version given here comes back in the clientInfo of the first message, and the folder
      // becomes the thread's cwd.
      co_return co_await codex_conversation(std::move(*stdio), folder_.path(), model, "the prompt", sink_, "2.0.0");
    });
    // The agent has its last answer once it has read to the end of its input.
    child.process().wait_for(std::chrono::seconds(20));
    // The log may be read only after the wait above. Earlier, the last message could still be
    // missing from it.
    Run run{std::move(outcome), {}};
    std::istringstream lines(test::read_file(log_path));
    // One JSON message per line; a half-written line would make the parse throw and fail the test.
    for (std::string line; std::getline(lines, line);) run.sent.push_back(js::parse(line));
    return run;
  }

  test::TestFolder folder_;
  host::ProviderHost host_ = test::unconfined_host(folder_.path());
  rt::Runtime runtime_;
  test::EventLog log_;
  TurnEventSink sink_ = log_.sink();
};

TEST_F(CodexConversationTest, AThreadAndATurnThenTheDeltas) {
  auto run = converse("text");
  ASSERT_TRUE(run.outcome) << run.outcome.error().message;
  EXPECT_EQ(*run.outcome, "end_turn");
  EXPECT_EQ(log_.deltas(), (std::vector<std::string>{"Hel", "lo"}));
  // The whole exchange from the client's side: initialize, the initialized notice, the thread and
  // the turn.
  ASSERT_EQ(run.sent.size(), 4u);
  EXPECT_EQ(run.sent[0], js::parse(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":)"
                                   R"({"name":"orvesta-desktop","title":"Orvesta Desktop","version":"2.0.0"}}})"));
  // A notification, so it carries no id and expects no answer.
  EXPECT_EQ(run.sent[1], js::parse(R"({"jsonrpc":"2.0","method":"initialized","params":{}})"));
  // JSON objects compare without regard to key order. An extra key would still fail the
  // comparison, so this also shows that no model is sent when none was given.
  js::object thread = {{"cwd", folder_.path().string()},
                       {"approvalPolicy", "untrusted"},
                       {"sandbox", "read-only"},
                       {"ephemeral", true},
                       {"developerInstructions", kCodexDeveloperInstructions}};
  EXPECT_EQ(run.sent[2].at("params"), js::value(thread));
  // th-1 is the id the script returned for the thread, so the turn can be sent only after that
  // answer has arrived.
  EXPECT_EQ(run.sent[3].at("params"), js::parse(R"({"threadId":"th-1","input":[{"type":"text","text":"the prompt"}]})"));
  EXPECT_EQ(kCodexDeveloperInstructions.size(), 135u);
}

TEST_F(CodexConversationTest, AModelGoesIntoTheThread) {
  auto run = converse("text", "gpt-5.1");
  ASSERT_GE(run.sent.size(), 3u);
  EXPECT_EQ(run.sent[2].at("params").at("model"), "gpt-5.1");
}

TEST_F(CodexConversationTest, EndingsOfATurn) {
  struct Case {
    std::string scenario;
    Result<std::string> want;
  };
  // The last five fail while the agent is still at work: it returns no thread, starts or asks for
  // something refused, or exits. The error-then-completed case repeats over a real pipe what the
  // handler test shows: the later success does not hide the error.
  const Case cases[] = {
      {"early", "end_turn"},
      {"interrupted", "interrupted"},
      {"failed", fail(EngineErrorKind::Protocol, "Codex failed")},
      {"failed-limit", fail(EngineErrorKind::UsageLimit, "stopped")},
      {"error-then-completed", fail(EngineErrorKind::Protocol, "the model is overloaded")},
      {"no-thread", fail(EngineErrorKind::Protocol, "Codex returned no thread")},
      {"command", fail(EngineErrorKind::ToolDenied, "Codex started a commandExecution item")},
      {"approval", fail(EngineErrorKind::ToolDenied, "Codex asked for item/commandExecution/requestApproval")},
      {"other-request", fail(EngineErrorKind::ToolDenied, "Codex asked for item/tool/call")},
      {"exit", fail(EngineErrorKind::Protocol, "the provider exited before it answered")},
  };
  for (const auto& c : cases) EXPECT_EQ(converse(c.scenario).outcome, c.want) << c.scenario;
}

TEST_F(CodexConversationTest, AnApprovalIsDeclinedBeforeTheTurnEnds) {
  auto run = converse("approval");
  ASSERT_FALSE(run.sent.empty());
  // The agent's request has id 0, which is a valid id and must come back unchanged. Being the last
  // message, the refusal was still written before the pipes were closed, though the turn itself
  // failed.
  EXPECT_EQ(run.sent.back(), js::parse(R"({"id":0,"jsonrpc":"2.0","result":{"decision":"decline"}})"));
}

// The listing runs the program once with the five switches and "mcp list
// --json"; a stand-in prints what the case says.
class McpListingTest : public ::testing::Test {
 protected:
  // Writes the script as an executable named codex and points the host's search path at it, so it
  // must run before the listing starts. A second call replaces the script.
  host::ProviderProgramEntry program(const std::string& script) {
    fs::create_directories(folder_.path() / "bin");
    const fs::path path = folder_.path() / "bin" / "codex";
    // The temporary stream is closed at the end of this statement. Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(path, fs::perms::owner_all);
    // The script's folder comes first, so an installed codex is not picked up. The system folders
    // stay in the path for tools such as sleep.
    host_.search_path = (folder_.path() / "bin").string() + ":/usr/bin:/bin";
    host::ProviderProgramEntry entry;
    entry.id = "codex";
    entry.title = "Codex";
    entry.command = "codex";
    return entry;
  }
  // The default limit is generous, so only the test that passes a short one is meant to run into
  // it.
  Result<std::vector<std::string>> list(const std::string& script, host::TimeLimit limit = {15, 0}) {
    auto entry = program(script);
    return test::run_on(runtime_, [&]() -> asio::awaitable<Result<std::vector<std::string>>> {
      co_return co_await list_codex_mcp_servers(runtime_, host_, entry, limit);
    });
  }
  test::TestFolder folder_;
  host::ProviderHost host_ = test::unconfined_host(folder_.path());
  rt::Runtime runtime_;
};

TEST_F(McpListingTest, ReadsTheListingOfOneRun) {
  const fs::path args = folder_.path() / "args";
  // The script writes its arguments one per line and then waits in `read` for a line or the end of
  // its input. It prints the listing only after that, so an input left open and silent would end
  // in the time limit.
  auto names = list("printf '%s\\n' \"$@\" > " + args.string() +
                    "; read ignored; echo '[{\"name\":\"docs\",\"enabled\":true}]'");
  EXPECT_EQ(names, (std::vector<std::string>{"docs"}));
  // The switches come before the subcommand, so they hold for the listing run as well.
  EXPECT_EQ(test::read_file(args),
            "--config\nfeatures.connectors=false\n--config\nfeatures.plugins=false\n--config\nfeatures.apps=false\n"
            "--config\nfeatures.hooks=false\n--config\nfeatures.codex_hooks=false\nmcp\nlist\n--json\n");
}

TEST_F(McpListingTest, FailuresOfTheListing) {
  // The output alone would be a valid empty list; the exit code makes it a failure. Otherwise a
  // broken listing would look like having no servers.
  EXPECT_EQ(list("echo '[]'; exit 1"), fail(EngineErrorKind::Sandbox, kListingFailed));
  EXPECT_EQ(list("echo 'no servers configured'"), fail(EngineErrorKind::Sandbox, kListingFailed));
  // With exec the sleep takes the place of the shell, so the started process is itself the one
  // that hangs. A timeout is reported as Unavailable, not as the Sandbox failure of an unreadable
  // listing.
  EXPECT_EQ(list("exec sleep 30", {0, 300'000'000}),
            fail(EngineErrorKind::Unavailable, "the provider did not answer in time"));
}

}  // namespace
}  // namespace orv
