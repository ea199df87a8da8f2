// The in-app browser panel without a display: the rectangle rule, the forms
// of its arguments, the addresses it loads, and both commands through the
// real handler (arguments, gate, body) against a scripted window side.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "app/browser/panel.hpp"
#include "app/commands/dispatch.hpp"
#include "orv/app_settings.hpp"
#include "platform/opener/recording_opener.hpp"

namespace orv::browser {
namespace {

// These go to the rectangle rule as C++ values, because JSON text has no literal for infinity or
// NaN.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The rows expect physical_rect to multiply each number by the scale, round the product and then
// judge the range. That order lets -0.4 pass as 0, while 16384.5 becomes 16385 and is refused. It
// also makes one width good or bad by scale alone: 2048 * 8 = 16384 is the largest value taken,
// 2049 * 8 = 16392 is too much.
TEST(PanelRules, TheRectangleRule) {
  struct Row {
    Bounds bounds;
    std::optional<webview::Rect> rect;  // none: out of range
  };
  // A scale has to be finite, above zero and no more than a bound that lies between 8 and 8.5. A
  // tiny one such as 1e-300 is still good and shrinks the rectangle to zeros. With scale 1.5, x
  // 1.25 becomes 1.875 and rounds to 2; with scale 1, y 2.5 rounds to 3 and height 1.49 to 1.
  const Row rows[] = {
      {{10, 20, 300, 200, 1}, webview::Rect{10, 20, 300, 200}},
      {{10, 20, 300, 200, 2}, webview::Rect{20, 40, 600, 400}},
      {{0, 0, 2048, 10, 8}, webview::Rect{0, 0, 16384, 80}},
      {{0, 0, 2049, 10, 8}, std::nullopt},
      {{0, 0, 10, 10, 0}, std::nullopt},
      {{0, 0, 10, 10, -1}, std::nullopt},
      {{0, 0, 10, 10, kInf}, std::nullopt},
      {{0, 0, 10, 10, 8.5}, std::nullopt},
      {{0, 0, 10, 10, kNaN}, std::nullopt},
      {{0, 0, 10, 10, 1e-300}, webview::Rect{0, 0, 0, 0}},
      // Halves go away from zero; a negative that rounds to zero is zero.
      {{-0.4, 0, 10, 10, 1}, webview::Rect{0, 0, 10, 10}},
      {{-0.5, 0, 10, 10, 1}, std::nullopt},
      {{-1, 0, 10, 10, 1}, std::nullopt},
      {{0.5, 2.5, 10.5, 1.49, 1}, webview::Rect{1, 3, 11, 1}},
      {{1.25, 0, 10, 10, 1.5}, webview::Rect{2, 0, 15, 15}},
      {{-0.0, -0.0, 0, 0, 1}, webview::Rect{0, 0, 0, 0}},
      {{0, 0, 16384, 16384, 1}, webview::Rect{0, 0, 16384, 16384}},
      {{0, 0, 16384.5, 1, 1}, std::nullopt},
      {{kNaN, 0, 10, 10, 1}, std::nullopt},
      {{0, kInf, 10, 10, 1}, std::nullopt},
      {{0, 0, 10, kNaN, 1}, std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = physical_rect(row.bounds);
    // std::to_string writes six decimals, so the 1e-300 row is labelled with scale 0.000000, just
    // like the row whose scale is zero. The y and height values are not in the label.
    const std::string where = std::to_string(row.bounds.x) + "," + std::to_string(row.bounds.width) + " @" + std::to_string(row.bounds.scale);
    if (row.rect) {
      // ASSERT ends the test here on a refusal, since the next line dereferences the result.
      ASSERT_TRUE(got) << where;
      EXPECT_EQ(*got, *row.rect) << where;
    } else {
      ASSERT_FALSE(got) << where;
      // One kind and one message serve every cause, whether the scale, a coordinate or a size was
      // wrong.
      EXPECT_EQ(got.error().kind, EngineErrorKind::InvalidRequest);
      EXPECT_EQ(got.error().message, kRectangleOutOfRange);
    }
  }
}

// Covers the shape of the arguments only. Whether the numbers make a usable rectangle or the text
// a loadable address is judged later, in the command body.
TEST(PanelRules, BoundsAndControlForms) {
  struct Row {
    std::string_view json;
    bool bounds;
  };
  // Bounds come either as an object with exactly five keys in any order or as an array of exactly
  // five numbers: x, y, width, height, scale. A missing, extra or doubled key spoils the object, a
  // string or null does not count as a number, and 1e999 is refused because it does not fit in a
  // double.
  const Row bounds_rows[] = {
      {R"({"x":1,"y":2.5,"width":3e2,"height":4,"scale":1})", true},
      {R"({"scale":1,"height":4,"width":3,"y":2,"x":-0})", true},
      {R"([1,2,3,4,1])", true},
      {R"({"x":1,"y":2,"width":3,"height":4,"scale":1e999})", false},
      {R"({"x":1,"y":2,"width":3,"height":4})", false},
      {R"({"x":1,"y":2,"width":3,"height":4,"scale":1,"z":0})", false},
      {R"({"x":1,"x":1,"y":2,"width":3,"height":4,"scale":1})", false},
      {R"({"x":"1","y":2,"width":3,"height":4,"scale":1})", false},
      {R"({"x":null,"y":2,"width":3,"height":4,"scale":1})", false},
      {R"([1,2,3,4])", false},
      {R"([1,2,3,4,1,0])", false},
      {R"(7)", false},
  };
  // The parsed value is dereferenced unchecked, so each row must be text that parse_strict takes;
  // the refusal being tested is the one from read_bounds.
  for (const auto& row : bounds_rows) EXPECT_EQ(read_bounds(*json::parse_strict(row.json)).has_value(), row.bounds) << row.json;

  struct ControlRow {
    std::string_view json;
    std::optional<Action> action;
  };
  // Each action allows its own keys and no others: navigate needs one text url, bounds needs
  // readable bounds, the rest take nothing more. Names are case-sensitive, so "Close" fails. The
  // url "x" is accepted at this stage because only its type is looked at.
  const ControlRow control_rows[] = {
      {R"({"action":"navigate","url":"https://example.org/"})", Action::Navigate},
      {R"({"url":"x","action":"navigate"})", Action::Navigate},
      {R"({"action":"back"})", Action::Back},
      {R"({"action":"forward"})", Action::Forward},
      {R"({"action":"reload"})", Action::Reload},
      {R"({"action":"bounds","bounds":[0,0,10,10,1]})", Action::SetBounds},
      {R"({"action":"show"})", Action::Show},
      {R"({"action":"hide"})", Action::Hide},
      {R"({"action":"external"})", Action::External},
      {R"({"action":"close"})", Action::Close},
      {R"({"action":"navigate"})", std::nullopt},
      {R"({"action":"navigate","url":5})", std::nullopt},
      {R"({"action":"navigate","url":"a","url":"b"})", std::nullopt},
      {R"({"action":"back","url":"https://example.org/"})", std::nullopt},
      {R"({"action":"close","extra":1})", std::nullopt},
      {R"({"action":"bounds","bounds":[0,0,10,10]})", std::nullopt},
      {R"({"action":"bounds"})", std::nullopt},
      {R"({"action":"Close"})", std::nullopt},
      {R"({"action":{"close":null}})", std::nullopt},
      {R"({"action":"close","action":"close"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["close"])", std::nullopt},
  };
  for (const auto& row : control_rows) {
    auto control = read_control(*json::parse_strict(row.json));
    // Comparing both has_value results first means that inside the branch below row.action is
    // known to hold a value.
    ASSERT_EQ(control.has_value(), row.action.has_value()) << row.json;
    if (control) {
      EXPECT_EQ(control->action, *row.action) << row.json;
    }
  }
  // The table compares actions only. This call checks that the payload is carried along too, with
  // the object form nested in a control and each number in its own field.
  auto bounds = read_control(*json::parse_strict(R"({"action":"bounds","bounds":{"x":1,"y":2,"width":3,"height":4,"scale":2}})"));
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->bounds.height, 4);
  EXPECT_EQ(bounds->bounds.scale, 2);
}

// page_address gives the normal form of a loadable address or nothing, and panel_may_load has to
// agree with it on every row.
TEST(PanelRules, OnlyWebPagesLoadInTheirNormalForm) {
  struct Row {
    std::string_view url;
    std::optional<std::string_view> address;
  };
  const Row rows[] = {
      {"http://127.0.0.1:8080/page", "http://127.0.0.1:8080/page"},
      {"  HTTPS://Example.ORG  ", "https://example.org/"},
      {"https://example.org:443/a/../b?q#f", "https://example.org/b?q#f"},
      {"http://u:p@example.org/", std::nullopt},
      {"http://u@example.org/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"about:blank", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"ftp://example.org/", std::nullopt},
      {"orvesta-offline://localhost/", std::nullopt},
      {"blob:https://example.org/1", std::nullopt},
      {"/relative", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(page_address(row.url), row.address ? std::optional<std::string>(*row.address) : std::nullopt) << row.url;
    EXPECT_EQ(panel_may_load(row.url), row.address.has_value()) << row.url;
  }
  // The address itself is 20 bytes, so the padding brings the text to exactly 8192, which still
  // loads. The next one is 20 + 8192 = 8212 bytes and is refused.
  EXPECT_EQ(page_address(std::string(8192 - 20, ' ') + "https://example.org/"), "https://example.org/");
  EXPECT_EQ(page_address("https://example.org/" + std::string(8192, 'a')), std::nullopt);

  // Quotes inside the address must come out escaped, or they would end the JSON string early.
  // Started is reported as "loading" and Finished as "loaded".
  EXPECT_EQ(panel_event({webview::PageLoadEvent::Stage::Started, "https://example.org/\"q\""}),
            R"({"kind":"loading","url":"https://example.org/\"q\""})");
  EXPECT_EQ(panel_event({webview::PageLoadEvent::Stage::Finished, "https://example.org/"}),
            R"({"kind":"loaded","url":"https://example.org/"})");
}

// ---- The commands ----

// The window side as a script: a log of what was asked, failures on demand.
class ScriptedPanel final : public PanelHost {
 public:
  // The defaults describe a main window with no panel yet. Tests change these fields between
  // calls, after call() has waited for the previous answer.
  bool main_window = true;
  bool panel = false;
  bool refuse_create = false;
  bool refuse_position = false;
  // Set by create alone: navigate and close leave it as it was, so current_url keeps giving the
  // address the panel was created with unless a test assigns another.
  std::optional<std::string> url;
  // Runs inside create once the panel counts as open, which lets a test change the state halfway
  // through an opening.
  std::function<void()> during_create;
  std::vector<std::string> log;
  webview::Channel events;

  bool has_main_window() override { return main_window; }
  bool has_panel() override { return panel; }
  // The log line is written before the refusal, so a refused create still shows up in the log
  // while panel and url keep their old values.
  Result<void> create(const std::string& to, const webview::Rect& r, webview::Channel e) override {
    log.push_back("create " + to + " " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
                  std::to_string(r.height));
    if (refuse_create) return refused();
    panel = true;
    url = to;
    events = std::move(e);
    // The flag, address and channel are already in place here, so the hook sees a finished panel.
    if (during_create) during_create();
    return {};
  }
  void close() override {
    log.push_back("close");
    panel = false;
  }
  Result<void> navigate(const std::string& to) override { return note("navigate " + to); }
  Result<void> evaluate(const std::string& script) override { return note("evaluate " + script); }
  Result<void> reload() override { return note("reload"); }
  // Unlike create, a refused position is not logged; the test of a failed move relies on the last
  // log line staying the same.
  Result<void> set_position(int x, int y) override {
    if (refuse_position) return refused();
    return note("position " + std::to_string(x) + "," + std::to_string(y));
  }
  Result<void> set_size(int w, int h) override { return note("size " + std::to_string(w) + "x" + std::to_string(h)); }
  Result<void> set_visible(bool visible) override { return note(visible ? "show" : "hide"); }
  std::optional<std::string> current_url() override { return url; }

 private:
  // The text "no" must not reach the page: the tests expect the command's own message in its
  // place.
  static std::unexpected<EngineError> refused() { return std::unexpected(command_error(EngineErrorKind::Unavailable, "no")); }
  Result<void> note(std::string line) {
    log.push_back(std::move(line));
    return {};
  }
};

// What the resolver was given: the success flag and the JSON text. Equality lets a test compare
// both in one EXPECT_EQ.
struct Answer {
  bool ok = false;
  std::string json;
  friend bool operator==(const Answer&, const Answer&) = default;
};
// GoogleTest uses this operator to print an Answer when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Answer& a) { return out << (a.ok ? "ok " : "error ") << a.json; }

// Builds the refusal object in the key order the tests compare byte for byte. The parts are pasted
// in unescaped, so a message with quotes or backslashes would not fit here.
Answer refusal(std::string_view kind, std::string_view message) {
  return {false, R"({"kind":")" + std::string(kind) + R"(","message":")" + std::string(message) + R"("})"};
}
// A command that succeeds without a value answers JSON null.
const Answer kNull{true, "null"};

// Runs commands from the test thread while the main-thread loop turns on a thread of its own. The
// separate thread is needed because call() and log() block until their result arrives, and log()
// gets its result from that loop.
class PanelCommands : public ::testing::Test {
 protected:
  // The state is filled before the loop starts, so no task on the loop can find it half set up.
  void SetUp() override {
    state->main_thread = main_thread;
    state->browser_panel = panel;
    state->opener = std::make_shared<const opener::OpenerService>(opener, main_thread);
    loop = std::thread([this] { main_thread->run(); });
  }
  // The runtime is shut down while the loop still turns, and only then is the loop told to quit.
  // The join has to come before the fixture is destroyed, since destroying a joinable std::thread
  // ends the process.
  void TearDown() override {
    runtime.shutdown();
    main_thread->quit();
    loop.join();
  }

  // The default address is the chat page, which the gate lets through; a test of the gate passes
  // another one. The name must be one the handler takes, because get() waits until the resolver is
  // called.
  Answer call(std::string name, std::string_view args, std::string url = "https://" + std::string(app_build::kChatHost) + "/") {
    // Shared with the resolver's lambda, so the promise lives as long as either side needs it. It
    // takes one value; a second answer would throw std::future_error.
    auto promise = std::make_shared<std::promise<Answer>>();
    webview::CommandCall c;
    c.name = std::move(name);
    c.args = *json::parse_strict(args);
    c.caller = webview::Caller{.window_label = "main", .webview_label = "main", .url = std::move(url), .document = 1};
    c.resolver = webview::Resolver([promise](bool ok, std::string json) { promise->set_value(Answer{ok, std::move(json)}); });
    // Each channel made here accepts every message and drops it.
    c.channel = [](std::uint64_t id) { return webview::Channel(id, [](std::string) { return true; }); };
    auto handler = commands::make_invoke_handler(runtime, [this] { return state; });
    auto future = promise->get_future();
    EXPECT_TRUE(handler(c));
    return future.get();
  }
  // Both parts are pasted into JSON as they are: url must need no escaping, and bounds is itself
  // JSON, either form. The channel id 7 is just a readable one.
  Answer open(std::string_view url, std::string_view bounds = "[10,20,300,200,1]") {
    return call("browser_open", R"({"url":")" + std::string(url) + R"(","bounds":)" + std::string(bounds) +
                                    R"(,"events":{"__orvesta_channel__":7}})");
  }
  Answer control(std::string_view json) { return call("browser_control", R"({"control":)" + std::string(json) + "}"); }
  // The copy is made on the main thread, after the tasks posted there earlier. Capturing by
  // reference works because this function waits for the task; called on the main thread itself it
  // would wait forever.
  std::vector<std::string> log() {
    std::promise<std::vector<std::string>> p;
    main_thread->post([&] { p.set_value(panel->log); });
    return p.get_future().get();
  }

  rt::Runtime runtime;
  std::shared_ptr<rt::LoopMainThread> main_thread = std::make_shared<rt::LoopMainThread>();
  std::shared_ptr<ScriptedPanel> panel = std::make_shared<ScriptedPanel>();
  std::shared_ptr<opener::RecordingOpener> opener = std::make_shared<opener::RecordingOpener>();
  std::shared_ptr<shell::ShellState> state = std::make_shared<shell::ShellState>();
  std::thread loop;
};

// Each call fails at a stage before the body: unreadable arguments, a caller outside the chat
// host, then a required update, which stops even the chat page. The empty log at the end shows
// that none of them reached the panel. Argument errors are a bare JSON string, gate refusals an
// object with kind and message.
TEST_F(PanelCommands, ArgumentsAndTheGateComeFirst) {
  EXPECT_EQ(open("https://example.org/", R"({"x":0,"y":0,"width":1,"height":1})"),
            (Answer{false, "\"invalid args `bounds` for command `browser_open`\""}));
  EXPECT_EQ(control(R"({"action":"back","url":"https://example.org/"})"),
            (Answer{false, "\"invalid args `control` for command `browser_control`\""}));
  EXPECT_EQ(call("browser_open", R"({"url":"https://example.org/","bounds":[0,0,1,1,1],"events":{"__orvesta_channel__":7}})",
                 "https://example.org/"),
            refusal("invalid_request", "this page may not use the desktop app"));
  state->update_required->store(true);
  EXPECT_EQ(control(R"({"action":"close"})"), refusal("unavailable", "app update required"));
  EXPECT_TRUE(log().empty());
}

TEST_F(PanelCommands, OpeningReplacesAnOlderPanelAndAWrongCallLeavesItAlone) {
  // At scale 2 the numbers double: x 10.5 becomes 21, y 20 becomes 40 and the size 600x400.
  EXPECT_EQ(open("HTTP://127.0.0.1:9/a", R"({"x":10.5,"y":20,"width":300,"height":200,"scale":2})"), kNull);
  EXPECT_EQ(log(), (std::vector<std::string>{"create http://127.0.0.1:9/a 21,40 600x400"}));
  // A wrong address or rectangle does not touch the panel.
  EXPECT_EQ(open("file:///etc/passwd"), refusal("invalid_request", kOnlyWebPages));
  EXPECT_EQ(open("http://u:p@example.org/"), refusal("invalid_request", kOnlyWebPages));
  EXPECT_EQ(open("https://example.org/", "[0,0,10,10,0]"), refusal("invalid_request", kRectangleOutOfRange));
  EXPECT_EQ(open("https://example.org/", "[0,0,2049,10,8]"), refusal("invalid_request", kRectangleOutOfRange));
  // Still only the first create: address and rectangle are checked before the old panel is closed,
  // so a bad call costs the user nothing.
  EXPECT_EQ(log().size(), 1u);
  // Another open closes the old panel first.
  EXPECT_EQ(open("https://example.org/b", "[0,0,2048,10,8]"), kNull);
  EXPECT_EQ(log(), (std::vector<std::string>{"create http://127.0.0.1:9/a 21,40 600x400", "close",
                                             "create https://example.org/b 0,0 16384x80"}));
}

// These failures come after the arguments have been found good, at a point where the old panel may
// already be closed. None of them may leave a panel behind.
TEST_F(PanelCommands, LaterFailuresLeaveNoPanel) {
  EXPECT_EQ(open("https://example.org/"), kNull);
  panel->refuse_create = true;
  EXPECT_EQ(open("https://example.org/"), refusal("unavailable", kCouldNotDoThat));
  // The panel from the first open was closed before the refused create, so neither the old nor a
  // new one remains.
  EXPECT_FALSE(panel->panel);
  panel->refuse_create = false;
  panel->main_window = false;
  EXPECT_EQ(open("https://example.org/"), refusal("unavailable", kMainWindowGone));
  panel->main_window = true;
  // The page that asked starts loading again while the panel is made.
  panel->during_create = [this] { state->page_counter->fetch_add(1); };
  // The hook raises page_counter during create, so the count no longer matches the page that
  // asked. The command then has to close the panel it has just made, which the last log line
  // confirms.
  EXPECT_EQ(open("https://example.org/c"), refusal("invalid_request", kAskingPageGone));
  EXPECT_FALSE(panel->panel);
  EXPECT_EQ(log().back(), "close");
}

TEST_F(PanelCommands, WithoutAPanelOnlyHideAndCloseAnswer) {
  for (std::string_view c : {R"({"action":"hide"})", R"({"action":"close"})"}) EXPECT_EQ(control(c), kNull) << c;
  for (std::string_view c : {R"({"action":"navigate","url":"file:///x"})", R"({"action":"back"})", R"({"action":"forward"})",
                             R"({"action":"reload"})", R"({"action":"bounds","bounds":[0,0,1,1,0]})", R"({"action":"show"})",
                             R"({"action":"external"})"}) {
    EXPECT_EQ(control(c), refusal("invalid_request", kNotOpen)) << c;
  }
  EXPECT_TRUE(log().empty());
}

// All actions share one log, compared in order, so a refused action must leave no line between the
// others.
TEST_F(PanelCommands, EachActionReachesThePanel) {
  ASSERT_EQ(open("https://example.org/start"), kNull);
  EXPECT_EQ(control(R"({"action":"navigate","url":" https://Example.org/next "})"), kNull);
  EXPECT_EQ(control(R"({"action":"navigate","url":"http://u:p@example.org/"})"), refusal("invalid_request", kOnlyWebPages));
  EXPECT_EQ(control(R"({"action":"back"})"), kNull);
  EXPECT_EQ(control(R"({"action":"forward"})"), kNull);
  EXPECT_EQ(control(R"({"action":"reload"})"), kNull);
  // At scale 1.5 the numbers become 1.5, 3, 4.5 and 6, which round to position 2,3 and size 5x6.
  EXPECT_EQ(control(R"({"action":"bounds","bounds":{"x":1,"y":2,"width":3,"height":4,"scale":1.5}})"), kNull);
  EXPECT_EQ(control(R"({"action":"bounds","bounds":[0,0,16385,1,1]})"), refusal("invalid_request", kRectangleOutOfRange));
  EXPECT_EQ(control(R"({"action":"hide"})"), kNull);
  EXPECT_EQ(control(R"({"action":"show"})"), kNull);
  EXPECT_EQ(log(), (std::vector<std::string>{"create https://example.org/start 10,20 300x200", "navigate https://example.org/next",
                                             "evaluate history.back()", "evaluate history.forward()", "reload", "position 2,3",
                                             "size 5x6", "hide", "show"}));
  // A position that is not taken skips the size.
  panel->refuse_position = true;
  EXPECT_EQ(control(R"({"action":"bounds","bounds":[0,0,1,1,1]})"), refusal("unavailable", kCouldNotDoThat));
  // The last line is still the earlier "show": neither the refused position nor a size was logged.
  EXPECT_EQ(log().back(), "show");

  // External opens the panel's page outside and leaves the panel.
  EXPECT_EQ(control(R"({"action":"external"})"), kNull);
  // The start address and not /next, because the scripted panel keeps the address it was created
  // with.
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{"https://example.org/start"}));
  opener->fail_with(command_error(EngineErrorKind::Unavailable, "no handler for https"));
  // The opener's own text is replaced by a fixed message for the page.
  EXPECT_EQ(control(R"({"action":"external"})"), refusal("unavailable", kCouldNotOpen));
  panel->url = "about:blank";
  EXPECT_EQ(control(R"({"action":"external"})"), refusal("invalid_request", kOnlyWebPages));
  // The successful opening and the failed attempt are both recorded; about:blank was turned down
  // before the opener was asked.
  EXPECT_EQ(opener->opened().size(), 2u);
  EXPECT_TRUE(panel->panel);

  EXPECT_EQ(control(R"({"action":"close"})"), kNull);
  EXPECT_EQ(log().back(), "close");
  EXPECT_FALSE(panel->panel);
}

}  // namespace
}  // namespace orv::browser
