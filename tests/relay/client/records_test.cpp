/*
 * Feeds JSON text to the two readers of the relay protocol, one for the outer server frames and
 * one for the plaintext inside a request, and compares the outcome with a table of expected
 * values. A refusal is expected as an empty optional, so accepted and refused spellings sit side
 * by side in one table. Small builders make the expected chat turns and tool calls, which keeps
 * each row down to what differs. Separate tests cover string decoding, the nesting limit and the
 * names of enumerations, where a table of whole records would hide the reason for a result.
 */
#include <gtest/gtest.h>

#include "local-providers/relay/client/records.hpp"

namespace orv::relay {
namespace {

using Request = ServerFrame::Request;
using Cancel = ServerFrame::Cancel;

// A frame may be an object with its keys in either order or an array with its fields by position,
// and both must give the same value. Missing, repeated, unknown and wrongly typed fields are
// refused, as are array lengths that do not fit the type. JSON whitespace around the frame is
// allowed, but a form feed is not JSON whitespace, so that row is refused like the trailing x.
TEST(ServerFrames, Reading) {
  struct Case {
    std::string text;
    std::optional<std::variant<Request, Cancel>> expected;
  } cases[] = {
      {R"({"type":"cancel","id":"a"})", Cancel{"a"}},
      {R"({"id":"a","type":"cancel"})", Cancel{"a"}},
      {R"({"type":"request","id":"i","enc":"e","ct":"c"})", Request{"i", "e", "c"}},
      {R"({"ct":"c","enc":"e","type":"request","id":"i"})", Request{"i", "e", "c"}},
      {R"(["cancel","a"])", Cancel{"a"}},
      {R"(["request","i","e","c"])", Request{"i", "e", "c"}},
      {"{\"type\":\"cancel\",\"id\":\"a\"}\n", Cancel{"a"}},
      {"  {\"type\":\"cancel\",\"id\":\"a\"} \r\n\t", Cancel{"a"}},
      {"{\"type\":\"cancel\",\"id\":\"a\"}x", std::nullopt},
      {"{\"type\":\"cancel\",\"id\":\"a\"}\f", std::nullopt},
      {R"({"type":"cancel","id":"a","enc":"e"})", std::nullopt},
      {R"({"type":"request","id":"i","enc":"e"})", std::nullopt},
      {R"({"type":"cancel","type":"cancel","id":"a"})", std::nullopt},
      {R"({"type":"Cancel","id":"a"})", std::nullopt},
      {R"({"type":"ping"})", std::nullopt},
      {R"({"id":"a"})", std::nullopt},
      {R"({"type":"cancel","id":"a","id":"a"})", std::nullopt},
      {R"({"type":"cancel","id":7})", std::nullopt},
      {R"({"type":"cancel","id":null})", std::nullopt},
      {R"({"type":"cancel","id":"a","x":1})", std::nullopt},
      {R"({"type":["cancel"],"id":"a"})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["cancel"])", std::nullopt},
      {R"(["cancel","a","b"])", std::nullopt},
      {R"(["request","i","e"])", std::nullopt},
      {R"(["request","i","e","c","d"])", std::nullopt},
      {R"([{"cancel":null},"a"])", std::nullopt},
      {R"(["cancel",1])", std::nullopt},
      {R"("cancel")", std::nullopt},
      {R"(null)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto frame = read_server_frame(c.text);
    // Stopping on a mismatch here makes the dereference of c.expected below valid: once frame has
    // a value, the expected side has one too.
    ASSERT_EQ(frame.has_value(), c.expected.has_value()) << c.text;
    if (frame) {
      EXPECT_EQ(frame->frame, *c.expected) << c.text;
    }
  }
}

TEST(ServerFrames, StringsAreKeptUnchanged) {
  auto frame = read_server_frame(R"({"type":"cancel","id":" \u00e9\n "})");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->cancel()->id, " \xc3\xa9\n ");
  EXPECT_FALSE(read_server_frame(R"({"type":"cancel","id":"\ud800"})"));
  EXPECT_FALSE(read_server_frame("{\"type\":\"cancel\",\"id\":\"a\x01\"}"));
}

// The provider and model must match turn_head in the test below, and the default limit matches the
// rows that send 100.
TurnRequest turn(std::vector<ChatMessage> messages, std::uint64_t limit = 100) {
  return TurnRequest{"codex", "gpt-5", std::move(messages), limit};
}

// Neither builder takes a tool name; the type of the input struct is all that tells the expected
// calls apart.
AgentCall agent(auto input) { return AgentCall{std::move(input)}; }
BrowserCall browser(auto input) { return BrowserCall{std::move(input)}; }

// Numbers must be written as integers and fit their field: 18446744073709551615, the largest
// 64-bit value, is read, while one more, 100.0 and 1e2 are refused. A workspace number stops at
// 4294967295 in the same way. A tool or role can be a plain name or an object with that name as
// its one key and null as its value; in the array form a tool can also be a position counted from
// zero, so 5 with a command is local_exec. Names are case-sensitive.
TEST(Plaintexts, Reading) {
  // Left open on purpose: each row adds the remaining fields and the closing brace, so a row can
  // drop, repeat or add a field.
  const std::string turn_head = R"({"provider":"codex","model":"gpt-5",)";
  struct Case {
    std::string text;
    // Holds the defaults the reader has to fill in. A scroll without pixels expects 600, but an
    // explicit null there is refused, whereas timeout_seconds is optional and null reads as if it
    // had been left out.
    std::optional<Plaintext> expected;
  } cases[] = {
      // Chat turns
      {turn_head + R"("messages":[],"max_output_bytes":100})", turn({})},
      {turn_head + R"("messages":[],"max_output_bytes":100,"tools":[]})", std::nullopt},
      {turn_head + R"("messages":[{"role":"user","content":"hi"}],"max_output_bytes":100})",
       turn({{ChatRole::User, "hi"}})},
      {turn_head + R"("messages":[["assistant","a"],{"role":{"system":null},"content":"s"}],"max_output_bytes":7})",
       turn({{ChatRole::Assistant, "a"}, {ChatRole::System, "s"}}, 7)},
      {R"(["codex","gpt-5",[],100])", turn({})},
      {turn_head + R"("messages":[{"role":"User","content":"hi"}],"max_output_bytes":100})", std::nullopt},
      {turn_head + R"("messages":[{"role":{"user":1},"content":"hi"}],"max_output_bytes":100})", std::nullopt},
      {turn_head + R"("messages":[{"role":{"user":null,"x":null},"content":"hi"}],"max_output_bytes":100})",
       std::nullopt},
      {turn_head + R"("messages":[],"max_output_bytes":100.0})", std::nullopt},
      {turn_head + R"("messages":[],"max_output_bytes":1e2})", std::nullopt},
      {turn_head + R"("messages":[],"max_output_bytes":-1})", std::nullopt},
      {turn_head + R"("messages":[],"max_output_bytes":18446744073709551615})", turn({}, 18446744073709551615ull)},
      {turn_head + R"("messages":[],"max_output_bytes":18446744073709551616})", std::nullopt},
      {turn_head + R"("messages":[]})", std::nullopt},
      {turn_head + R"("messages":null,"max_output_bytes":1})", std::nullopt},
      {turn_head + R"("messages":[],"max_output_bytes":1,"model":"x"})", std::nullopt},
      // Workspace calls
      {R"({"tool":"local_list_files","input":{}})", agent(ListInput{})},
      {R"({"input":{},"tool":"local_list_files"})", agent(ListInput{})},
      {R"({"tool":{"local_list_files":null},"input":{"workspace":3,"path":"src"}})", agent(ListInput{3, "src"})},
      {R"({"tool":"local_list_files","input":{"path":null}})", std::nullopt},
      {R"({"tool":"local_list_files","input":[null]})", agent(ListInput{})},
      {R"({"tool":"local_list_files","input":[]})", std::nullopt},
      {R"({"tool":"local_list_files","input":{"workspace":4294967295}})", agent(ListInput{4294967295u, ""})},
      {R"({"tool":"local_list_files","input":{"workspace":4294967296}})", std::nullopt},
      {R"({"tool":"local_list_files","input":{"workspace":-1}})", std::nullopt},
      {R"({"tool":"local_search_files","input":{"query":"q","mode":"text"}})",
       agent(SearchInput{std::nullopt, "q", SearchMode::Text})},
      {R"({"tool":"local_search_files","input":{"query":"q","mode":{"files":null}}})",
       agent(SearchInput{std::nullopt, "q", SearchMode::Files})},
      {R"({"tool":"local_search_files","input":{"query":"q","mode":"Text"}})", std::nullopt},
      {R"({"tool":"local_read_file","input":{"path":"a"}})", agent(PathInput{std::nullopt, "a"})},
      {R"({"tool":"local_write_file","input":{"path":"a","content":"c"}})",
       agent(WriteInput{std::nullopt, "a", "c", std::nullopt})},
      {R"({"tool":"local_edit_file","input":{"path":"a","old_text":"o","new_text":"n"}})", std::nullopt},
      {R"({"tool":"local_edit_file","input":{"path":"a","base_sha256":"b","old_text":"o","new_text":"n"}})",
       agent(EditInput{std::nullopt, "a", "b", "o", "n"})},
      {R"({"tool":"local_exec","input":{"command":"ls","timeout_seconds":null}})",
       agent(ExecInput{std::nullopt, "ls", std::nullopt})},
      {R"({"tool":"local_exec","input":{"command":"ls","timeout_seconds":30}})", agent(ExecInput{std::nullopt, "ls", 30})},
      {R"({"tool":"local_exec","input":{"command":"ls"},"extra":1})", std::nullopt},
      {R"({"tool":"local_exec","input":{"command":"ls"},"tool":"local_exec"})", std::nullopt},
      {R"({"tool":"local_exec"})", std::nullopt},
      {R"({"input":{"command":"ls"}})", std::nullopt},
      {R"({"tool":"local_shell","input":{"command":"ls"}})", std::nullopt},
      {R"({"tool":5,"input":{"command":"ls"}})", std::nullopt},
      {R"([5,{"command":"ls"}])", agent(ExecInput{std::nullopt, "ls", std::nullopt})},
      {R"([6,{"command":"ls"}])", std::nullopt},
      {R"([5.0,{"command":"ls"}])", std::nullopt},
      {R"([{"local_exec":null},{"command":"ls"}])", std::nullopt},
      {R"(["local_exec",{"command":"ls"},null])", std::nullopt},
      // Browser calls
      {R"({"tool":"browser_scroll","input":{"direction":"down"}})", browser(ScrollInput{ScrollDirection::Down, 600})},
      {R"({"tool":"browser_scroll","input":["up",5]})", browser(ScrollInput{ScrollDirection::Up, 5})},
      {R"({"tool":"browser_scroll","input":{"direction":"down","pixels":null}})", std::nullopt},
      {R"({"tool":"browser_read_dom","input":{}})", browser(ReadInput{std::nullopt, 32768})},
      {R"({"tool":"browser_read_dom","input":[]})", browser(ReadInput{std::nullopt, 32768})},
      {R"({"tool":"browser_read_dom","input":[null,10]})", browser(ReadInput{std::nullopt, 10})},
      {R"({"tool":"browser_wait","input":{"selector":null}})", browser(WaitInput{std::nullopt, 2000})},
      {R"({"tool":"browser_wait","input":{"selector":"#a","timeout_ms":5}})", browser(WaitInput{"#a", 5})},
      {R"({"tool":"browser_type","input":{"selector":"#q","text":"t"}})", browser(TypeInput{"#q", "t", false})},
      {R"({"tool":"browser_type","input":{"selector":"#q","text":"t","submit":1}})", std::nullopt},
      {R"({"tool":"browser_screenshot","input":{}})", browser(EmptyInput{})},
      {R"({"tool":"browser_screenshot","input":[]})", browser(EmptyInput{})},
      {R"({"tool":"browser_screenshot","input":null})", std::nullopt},
      {R"({"tool":"browser_screenshot","input":{"x":1}})", std::nullopt},
      {R"({"tool":"browser_screenshot","input":[1]})", std::nullopt},
      {R"({"tool":"browser_screenshot"})", std::nullopt},
      {R"(["browser_click",{"selector":"#b"}])", browser(SelectorInput{"#b"})},
      {R"([1,{"selector":"#b"}])", browser(SelectorInput{"#b"})},
      {R"({"tool":"browser_navigate","input":{"url":"https://a.example/"}})",
       browser(NavigateInput{"https://a.example/"})},
      // Position 0 fails as browser_navigate and reads as local_list_files.
      {R"([0,{"path":"src"}])", agent(ListInput{std::nullopt, "src"})},
      {R"([0,{"url":"u"}])", browser(NavigateInput{"u"})},
      // Not JSON, or not a record
      {"", std::nullopt},
      {"[0,{}] x", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto body = read_plaintext(c.text);
    // The reader's own error is added to the message when a body that should be read was refused;
    // body.error() is reached only when there is no value.
    ASSERT_EQ(body.has_value(), c.expected.has_value()) << c.text << (body ? "" : ": " + body.error());
    if (body) {
      // Comparing the whole variant also checks which alternative was chosen, so the right fields
      // under the wrong kind of call still fail.
      EXPECT_TRUE(*body == *c.expected) << c.text;
    }
  }
}

// Both inputs are refused, so the error text is the only sign of the stage that refused them. At
// 127 levels the text gets through the JSON parser and fails as a record; at 128 the parser itself
// gives up and reports something else.
TEST(Plaintexts, NestingOf127ReadsAsJsonAnd128DoesNot) {
  // Builds arrays nested to the given depth around nothing: nested(3) is "[[[]]]".
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Both fail as records; only the deeper one fails before any record is tried.
  const std::string not_a_record = "the body is neither a turn request, a browser call nor a workspace call";
  auto shallow = read_plaintext(nested(127));
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error(), not_a_record);
  auto deep = read_plaintext(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error(), not_a_record);
  EXPECT_FALSE(read_server_frame(nested(128)));
}

// The lookup by name takes exact lower-case names, so neither "Files" nor an empty string finds a
// mode. The last two checks go the other way and pin the names used on the wire.
TEST(Enumerations, SearchModeNames) {
  EXPECT_EQ(search_mode_from_name("files"), SearchMode::Files);
  EXPECT_EQ(search_mode_from_name("text"), SearchMode::Text);
  EXPECT_FALSE(search_mode_from_name("Files"));
  EXPECT_FALSE(search_mode_from_name(""));
  // Reads the mode from a parsed tree instead of a bare name, since the tree can also hold the
  // form with the name as key and null as value.
  auto tree = json::parse_strict(R"({"text":null})");
  ASSERT_TRUE(tree);
  EXPECT_EQ(read_search_mode(*tree), SearchMode::Text);
  EXPECT_EQ(agent_tool_name(AgentTool::Exec), "local_exec");
  EXPECT_EQ(browser_tool_name(BrowserTool::ReadDom), "browser_read_dom");
}

}  // namespace
}  // namespace orv::relay
