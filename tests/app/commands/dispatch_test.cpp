/*
 * Sends named commands with JSON arguments through the real invoke handler on a real runtime and
 * compares the JSON that comes back. The tests follow a call in its order: the name is looked up,
 * the arguments are read by the command's spec, the gate judges caller and state, and the body
 * answers. Most calls block on a promise that the resolver fulfils, so a test that gives the state
 * a main thread has to run that loop elsewhere first. The last tests call the argument reader
 * directly, without runtime or state.
 */
#include "app/commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <set>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/commands/gate.hpp"
#include "orv/app_settings.hpp"

namespace orv::commands {
namespace {

struct Answer {
  bool ok = false;
  std::string json;
};

// Bad test data is reported as a failure and replaced by a default value, so the test carries on
// without dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value{};
}

// An address on the chat host, which the gate accepts for the webview labelled main.
std::string chat_url() { return "https://" + std::string(app_build::kChatHost) + "/c/1"; }

// One call through the real handler on a real runtime.
class Dispatch : public ::testing::Test {
 protected:
  rt::Runtime runtime;
  std::shared_ptr<shell::ShellState> state = std::make_shared<shell::ShellState>();

  // An empty result means the handler did not take the name; any other name is waited for until it
  // is answered. Label and address can be changed separately to break one gate rule at a time.
  std::optional<Answer> call(std::string name, std::string_view args, std::string webview = "main", std::optional<std::string> url = chat_url()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    webview::CommandCall c;
    c.name = std::move(name);
    c.args = parse(args);
    c.caller = webview::Caller{.window_label = "main", .webview_label = std::move(webview), .url = std::move(url), .document = 1};
    c.resolver = webview::Resolver([promise](bool ok, std::string json) { promise->set_value(Answer{ok, std::move(json)}); });
    c.channel = [](std::uint64_t id) { return webview::Channel(id, [](std::string) { return true; }); };
    // The handler asks for the state through this function rather than holding a pointer, so a
    // test can swap or reset the member before the call.
    auto handler = make_invoke_handler(runtime, [this] { return state; });
    auto future = promise->get_future();
    if (!handler(c)) return std::nullopt;
    return future.get();
  }
};

TEST_F(Dispatch, WindowFrameAnswersNative) {
  auto a = call("window_frame", "{}");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->json, "\"native\"");
}

// Names have to match whole: one letter too many is as unknown as a name with a plugin prefix. The
// handler returns false and leaves the resolver alone.
TEST_F(Dispatch, UnknownNamesAreNotTaken) {
  EXPECT_FALSE(call("window_frames", "{}").has_value());
  EXPECT_FALSE(call("plugin:window|close", "{}").has_value());
}

// The first call has the wrong address and the second the wrong webview label on a good address;
// either is enough for a refusal. The third breaks both rules while an update is required and gets
// the update answer, so that check comes first.
TEST_F(Dispatch, GateRefusalsInPageForm) {
  auto other = call("window_frame", "{}", "main", "https://example.org/");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->ok);
  EXPECT_EQ(other->json, R"({"kind":"invalid_request","message":"this page may not use the desktop app"})");
  auto panel = call("window_frame", "{}", "browser");
  ASSERT_TRUE(panel.has_value());
  EXPECT_EQ(panel->json, R"({"kind":"invalid_request","message":"this page may not use the desktop app"})");
  state->update_required->store(true);
  auto update = call("window_frame", "{}", "browser", "https://example.org/");
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->json, R"({"kind":"unavailable","message":"app update required"})");
}

// This call would also fail the gate for its label, its address and the required update, yet the
// missing providerId is what it hears about. The answer is a bare JSON string, not an object with
// kind and message.
TEST_F(Dispatch, ArgumentErrorComesBeforeTheGate) {
  state->update_required->store(true);
  auto a = call("probe_provider", "{}", "browser", "https://example.org/");
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->json, "\"invalid args `providerId` for command `probe_provider`\"");
}

// Walks the command table and calls each command that is not listed as built. The arguments must
// be readable, because an argument error would otherwise hide the answer under test.
TEST_F(Dispatch, CommandsOfLaterFeaturesAnswerUnavailable) {
  const EngineError expected = command_error(EngineErrorKind::Unavailable, kNotInThisBuild);
  int unavailable = 0;
  // The commands of the features this build has.
  const std::set<std::string_view> built = {
      "window_frame",       "start_dragging",       "list_local_providers", "probe_provider",      "add_custom_server",
      "add_account_profile", "remove_added_provider", "save_default_model", "save_byok_key",
      "delete_byok_key",    "save_proxy_setting",   "proxy_setting",       "start_provider_login", "workspace_open",
      "workspace_close",    "workspace_agent_grant", "workspace_agent_revoke", "workspace_list",
      "workspace_read",     "workspace_search",     "workspace_diff",      "workspace_reveal",
      "terminal_open",      "terminal_open_workspace", "terminal_run", "terminal_write", "terminal_resize", "terminal_close",
      "device_status",      "start_device_pairing", "local_browser_start", "local_browser_control",
      "show_notification",  "browser_open",        "browser_control"};
  for (const auto& spec : command_table()) {
    if (built.contains(spec.name)) continue;
    // Arguments of the right types for every command.
    std::string args = "{";
    for (const auto& arg : spec.args) {
      // The text holds only the opening brace before the first argument, so a comma is added from
      // the second one on.
      if (args.size() > 1) args += ',';
      args += "\"" + std::string(arg.key) + "\":";
      switch (arg.type) {
        case ArgType::Bool: args += "true"; break;
        // Optional arguments get a value as well, so their reading is exercised and not skipped.
        case ArgType::Text:
        case ArgType::OptionalText: args += "\"x\""; break;
        case ArgType::U16:
        case ArgType::U32: args += "7"; break;
        case ArgType::Channel: args += "{\"__orvesta_channel__\":5}"; break;
        case ArgType::Value:
        case ArgType::OptionalValue: args += "{\"a\":1}"; break;
      }
    }
    args += "}";
    auto a = call(std::string(spec.name), args);
    ASSERT_TRUE(a.has_value()) << spec.name;
    EXPECT_FALSE(a->ok) << spec.name;
    EXPECT_EQ(a->json, expected.page_json()) << spec.name;
    ++unavailable;
  }
  // The set holds 35 names, so 35 - 35 = 0 commands are expected to be unavailable. A command
  // added to the table breaks this count until it is listed as built and the 35 is raised with it.
  EXPECT_EQ(unavailable, 35 - static_cast<int>(built.size()));
}

TEST_F(Dispatch, NotificationsWithoutAServer) {
  // The texts are judged first; a good one then finds no notification service.
  auto good = call("show_notification", R"({"title":"Готово","body":""})");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->json, R"({"kind":"unavailable","message":"the notification could not be shown"})");
  // A title of blanks counts as empty, whereas the empty body in the call before was acceptable.
  auto blank = call("show_notification", R"({"title":" \t","body":"x"})");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->json, R"({"kind":"invalid_request","message":"the notification text is too long or empty"})");
}

// A window whose state and failures the test sets; every request is
// recorded with whether it came on the main thread.
class ScriptedWindows final : public shell::WindowControl {
 public:
  // The hop is kept by reference to ask which thread a request came on, so it must outlive this
  // object.
  explicit ScriptedWindows(rt::MainThreadHop& hop) : hop_(hop) {}
  Result<void> start_move(std::string_view window) override { return record("move " + std::string(window)); }
  // Reading the state is not recorded, so requests holds only the moves and size changes. An empty
  // optional plays a state that cannot be read.
  std::optional<bool> is_maximized(std::string_view) override {
    std::lock_guard lock(mutex);
    return maximized;
  }
  Result<void> maximize(std::string_view window) override { return record("maximize " + std::string(window)); }
  Result<void> unmaximize(std::string_view window) override { return record("restore " + std::string(window)); }

  // Guards the fields below, which the test thread sets and reads while requests come in on the
  // main-thread loop.
  std::mutex mutex;
  std::optional<bool> maximized = false;
  bool fail = false;
  std::vector<std::string> requests;

 private:
  // The request is stored before the scripted failure, so a refused one can still be checked. One
  // from the wrong thread gets a prefix and no longer equals the expected text.
  Result<void> record(std::string what) {
    std::lock_guard lock(mutex);
    requests.push_back((hop_.is_main_thread() ? "" : "(off the main thread) ") + what);
    if (fail) return std::unexpected(command_error(EngineErrorKind::Unavailable, "the window manager said no"));
    return {};
  }
  rt::MainThreadHop& hop_;
};

// With zoom false the window is moved whatever its state; with zoom true it is restored if
// maximised and maximised otherwise. The name "main" in the requests is the caller's window label.
TEST_F(Dispatch, StartDraggingMovesZoomsOrRestoresTheCallersWindow) {
  auto hop = std::make_shared<rt::LoopMainThread>();
  auto windows = std::make_shared<ScriptedWindows>(*hop);
  state->main_thread = hop;
  state->windows = windows;
  // The lambda holds its own share of the hop. The loop has to be running before the first call,
  // because the test thread blocks until the answer arrives.
  std::thread loop([hop] { hop->run(); });

  struct Case {
    std::string args;
    std::optional<bool> maximized;
    bool fail;
    std::string request;
    std::string answer;
  };
  // The same text is expected for a failed move, a failed restore and missing window services; the
  // window manager's own words are not passed on.
  const std::string not_moved = R"({"kind":"unavailable","message":"the window could not be moved"})";
  const Case cases[] = {
      {R"({"zoom":false})", false, false, "move main", "null"},
      {R"({"zoom":true})", false, false, "maximize main", "null"},
      {R"({"zoom":true})", true, false, "restore main", "null"},
      // A state that cannot be read: maximise.
      {R"({"zoom":true})", std::nullopt, false, "maximize main", "null"},
      {R"({"zoom":false})", false, true, "move main", not_moved},
      {R"({"zoom":true})", true, true, "restore main", not_moved},
  };
  for (const auto& c : cases) {
    {
      // The lock ends with this block, before the call: record() takes the same mutex on the other
      // thread, and holding it here would leave both waiting.
      std::lock_guard lock(windows->mutex);
      windows->maximized = c.maximized;
      windows->fail = c.fail;
      windows->requests.clear();
    }
    auto a = call("start_dragging", c.args);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->json, c.answer) << c.args;
    std::lock_guard lock(windows->mutex);
    // Comparing the whole list also proves that there was exactly one request, so a zoom does not
    // start a move as well.
    EXPECT_EQ(windows->requests, std::vector<std::string>{c.request}) << c.args;
  }
  // run() has to return before the join can finish, so quit comes first.
  hop->quit();
  loop.join();

  // Without the window services (a state not set up): refused, not crashed.
  state->windows.reset();
  auto a = call("start_dragging", R"({"zoom":true})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->json, not_moved);
}

// The handler's state function now returns null. The page gets a bare JSON string, as with
// argument errors, and not a kind and message.
TEST_F(Dispatch, NotManagedYet) {
  state.reset();
  auto a = call("window_frame", "{}");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->json, "\"the desktop app is not ready\"");
}

// For names in the command table only, since the result is dereferenced.
const CommandSpec& spec(std::string_view name) {
  const CommandSpec* s = find_command(name);
  EXPECT_NE(s, nullptr) << name;
  return *s;
}

// On failure read_arguments gives back the key of the argument it could not read, which is the
// name the error text shows.
TEST(ReadArguments, Table) {
  const auto bind = [](std::uint64_t id) { return webview::Channel(id, [](std::string) { return true; }); };
  struct Case {
    std::string_view command;
    std::string_view args;
    std::optional<std::string_view> failing_key;  // none: reads
  };
  // The number rows sit on the edges of their types: 65535 fits rows and 65536 does not, and
  // 4294967296 is one past the largest 32-bit id. 2.0 is refused although its value is whole.
  // Channel ids run from 1 to 9007199254740991, which is 2^53 - 1, and the channel object may have
  // no other key. Null passes for an optional argument but not for a required one.
  const Case cases[] = {
      {"start_dragging", R"({"zoom":true})", std::nullopt},
      {"start_dragging", R"({})", "zoom"},
      {"start_dragging", R"({"zoom":"true"})", "zoom"},
      {"start_dragging", R"({"zoom":null})", "zoom"},
      {"start_dragging", R"([true])", "zoom"},
      {"start_dragging", R"(null)", "zoom"},
      {"start_dragging", R"({"zoom":true,"zoom":false})", "zoom"},  // a doubled key is unreadable
      {"start_dragging", R"({"zoom":true,"extra":1})", std::nullopt},  // other keys are ignored
      {"probe_provider", R"({"providerId":"codex"})", std::nullopt},
      {"probe_provider", R"({"providerid":"codex"})", "providerId"},
      {"probe_provider", R"({"providerId":7})", "providerId"},
      {"save_default_model", R"({"providerId":"codex"})", std::nullopt},
      {"save_default_model", R"({"providerId":"codex","model":null})", std::nullopt},
      {"save_default_model", R"({"providerId":"codex","model":5})", "model"},
      {"add_custom_server", R"({"title":"t","baseUrl":"http://127.0.0.1:1"})", std::nullopt},
      {"add_custom_server", R"({"baseUrl":"http://127.0.0.1:1"})", "title"},
      {"terminal_resize", R"({"id":1,"rows":65535,"cols":0})", std::nullopt},
      {"terminal_resize", R"({"id":1,"rows":65536,"cols":2})", "rows"},
      {"terminal_resize", R"({"id":1,"rows":-1,"cols":2})", "rows"},
      {"terminal_resize", R"({"id":1,"rows":2.0,"cols":2})", "rows"},
      {"terminal_resize", R"({"id":4294967296,"rows":2,"cols":2})", "id"},
      {"terminal_open", R"({"rows":24,"cols":80,"output":{"__orvesta_channel__":9007199254740991}})", std::nullopt},
      {"terminal_open", R"({"rows":24,"cols":80,"output":{"__orvesta_channel__":9007199254740992}})", "output"},
      {"terminal_open", R"({"rows":24,"cols":80,"output":{"__orvesta_channel__":0}})", "output"},
      {"terminal_open", R"({"rows":24,"cols":80,"output":{"__orvesta_channel__":1,"x":2}})", "output"},
      {"terminal_open", R"({"rows":24,"cols":80,"output":7})", "output"},
      {"terminal_open", R"({"rows":24,"cols":80})", "output"},
      {"local_browser_control", R"({"control":{"kind":"stop"}})", std::nullopt},
      {"local_browser_control", R"({"control":null})", "control"},
  };
  for (const auto& c : cases) {
    auto read = read_arguments(spec(c.command), parse(c.args), bind);
    if (c.failing_key) {
      ASSERT_FALSE(read.has_value()) << c.command << " " << c.args;
      EXPECT_EQ(read.error(), *c.failing_key) << c.command << " " << c.args;
    } else {
      EXPECT_TRUE(read.has_value()) << c.command << " " << c.args;
    }
  }
}

// Follows an id from the JSON through bind into the channel: what is sent on the channel must
// arrive at the binding made for 42, with its text unchanged.
TEST(ReadArguments, ChannelsAreBoundToTheirId) {
  std::vector<std::pair<std::uint64_t, std::string>> sent;
  const auto bind = [&sent](std::uint64_t id) {
    return webview::Channel(id, [&sent, id](std::string json) {
      sent.emplace_back(id, std::move(json));
      return true;
    });
  };
  auto read = read_arguments(spec("terminal_open"), parse(R"({"rows":24,"cols":80,"output":{"__orvesta_channel__":42}})"), bind);
  ASSERT_TRUE(read.has_value());
  // The values come back as a list of variants in the order of the command's spec, so output is at
  // index 2 after rows and cols.
  const auto& channel = std::get<webview::Channel>((*read)[2]);
  EXPECT_EQ(channel.id(), 42u);
  EXPECT_TRUE(channel.send(std::string("{\"n\":1}")));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 42u);
  EXPECT_EQ(sent[0].second, "{\"n\":1}");
  // Without a binding (a call from no document) a channel argument is unreadable.
  EXPECT_FALSE(read_arguments(spec("terminal_open"), parse(R"({"rows":24,"cols":80,"output":{"__orvesta_channel__":42}})"), {}).has_value());
}

// The page sees this same text wrapped in JSON quotes when a call's arguments cannot be read.
TEST(ArgumentError, OneText) {
  EXPECT_EQ(argument_error_text("zoom", "start_dragging"), "invalid args `zoom` for command `start_dragging`");
}

}  // namespace
}  // namespace orv::commands
