/*
 * Drives the start and control commands of the local browser against a fake Chrome executable and
 * scripted dialogs, on a real runtime. The fixture builds one context per test, and a command
 * takes a copy of it when it is called. The settings pointer can therefore be swapped for later
 * commands, while the browser, the dialogs and the page counter stay shared through pointers.
 * Results come back two ways: as the command's own answer, and as JSON texts pushed into an Events
 * sink. A test usually answers the dialog between starting a command and waiting for its outcome.
 */
#include "app/local_browser/local_browser.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "local-providers/process/scratch.hpp"
#include "platform/dialogs/scripted_dialogs.hpp"
#include "tests/support/proc_probes.hpp"

namespace orv::local_browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kReady = R"({"state":"ready","acting":null,"log":[]})";
constexpr const char* kTakenOver = R"({"state":"taken_over","acting":null,"log":[]})";
constexpr const char* kOff = R"({"state":"off","acting":null,"log":[]})";

// What a page channel received.
struct Events {
  // The sink can run on another thread than the test that polls, so each access to the list takes
  // this lock.
  std::mutex mutex;
  std::vector<std::string> sent;
  // The sink captures this, so the Events object must stay alive and in place for as long as a
  // stream may still send.
  EventSink sink() {
    return [this](std::string json) {
      std::lock_guard lock(mutex);
      sent.push_back(std::move(json));
      return true;
    };
  }
  // Waits until the last text sent is `json`.
  bool wait_last(const std::string& json) {
    // Polls for about two seconds (200 times 10 ms). It compares the newest text alone, so a state
    // that is overwritten between two polls goes unseen.
    for (int i = 0; i < 200; ++i) {
      {
        // The inner scope releases the lock before the sleep; holding it longer would block the
        // sink from adding the text awaited here.
        std::lock_guard lock(mutex);
        if (!sent.empty() && sent.back() == json) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
};

struct CommandsFixture : ::testing::Test {
  // Declared first and so destroyed last, after the context whose settings hold a raw pointer to
  // it.
  rt::Runtime runtime;
  fs::path root;
  std::shared_ptr<dialogs::ScriptedDialogs> dialogs = std::make_shared<dialogs::ScriptedDialogs>();
  BrowserContext context;

  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/bcore-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root = name;
    auto settings = std::make_shared<BrowserSettings>();
    auto& launch = settings->start.launch;
    // The fake is given as a fixed path and the list of names is emptied, so the settings name no
    // other browser to search for.
    launch.search.fixed = {ORV_FAKE_CHROME};
    launch.search.names.clear();
    launch.profile_root = root;
    launch.environment = cdp::current_environment();
    launch.environment.push_back({"FAKE_CHROME_PID", (root / "pid").string()});
    launch.environment.push_back({"FAKE_CHROME_MODE", "answer"});
    // Has to stay the last entry: slow_chrome changes the delay by overwriting whatever stands at
    // the back of the list.
    launch.environment.push_back({"FAKE_CHROME_DELAY", "0"});
    launch.ready_bound = 2s;
    settings->start.shutdown.own_exit = 50ms;
    settings->runtime = &runtime;
    context.settings = settings;
    context.browser = std::make_shared<browser::LocalBrowser>(cdp::HostResolver{});
    // Shared by pointer, so a test that adds one here also changes what a command already waiting
    // in a dialog reads.
    context.page_counter = std::make_shared<std::atomic<std::uint64_t>>(7);
    context.dialogs = dialogs;
  }
  void TearDown() override {
    // Stop comes before the removal, so the browser is told to end while its profile folder still
    // exists. The answer is ignored; with nothing running, stop still succeeds.
    control("stop");
    process::remove_tree_no_follow(root);
  }
  void slow_chrome(const char* delay) {
    // Builds a changed copy instead of editing the shared settings, so commands already started
    // keep theirs. Call it before start, which copies the context.
    auto settings = std::make_shared<BrowserSettings>(*context.settings);
    settings->start.launch.environment.back().second = delay;
    context.settings = settings;
  }
  rt::TaskHandle<Result<std::string>> start(Events& events) {
    return runtime.spawn([c = context, sink = events.sink()]() -> boost::asio::awaitable<Result<std::string>> {
      auto starting = local_browser_start(c, sink);
      co_return co_await std::move(starting);
    });
  }
  Result<std::string> control(const std::string& word) {
    json::Value value;
    value.data = word;
    auto r = runtime.spawn([c = context, value]() -> boost::asio::awaitable<Result<std::string>> {
      auto controlling = local_browser_control(c, value);
      co_return co_await std::move(controlling);
    }).wait_blocking();
    // There are two layers: whether the task itself finished, and what the command answered. A
    // failed task is folded into a default EngineError so that callers check a single Result.
    return r ? std::move(*r) : Result<std::string>(std::unexpected(EngineError{}));
  }
  static Result<std::string> outcome(rt::TaskHandle<Result<std::string>>& task) {
    auto r = task.wait_blocking();
    return r ? std::move(*r) : Result<std::string>(std::unexpected(EngineError{}));
  }
  bool chrome_started() { return fs::exists(root / "pid"); }
  browser::BrowserStatus status() { return browser::browser_state_snapshot(*context.browser).state; }
  bool wait_status(browser::BrowserStatus s) {
    // Waits up to three seconds. The status is read again after the loop, so the answer reflects
    // the state at return and not the last poll.
    for (int i = 0; i < 300 && status() != s; ++i) std::this_thread::sleep_for(10ms);
    return status() == s;
  }
};

TEST_F(CommandsFixture, ConsentIsAskedOnceAndTheBrowserIsControlledFromThePage) {
  Events first_events, other_events;
  auto first = start(first_events);
  // Waiting here makes sure the first start holds its question open before the next ones are
  // tried.
  auto held = dialogs->wait_for_dialog();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->dialog.title, kConsentTitle);
  EXPECT_EQ(held->dialog.message, kConsentText);
  EXPECT_EQ(held->dialog.buttons, (std::vector<std::string>{"Запустить", "Отмена"}));
  EXPECT_EQ(held->dialog.parent, "main");
  // Two more starts while the dialog is open are refused, with no dialog.
  for (int i = 0; i < 2; ++i) {
    auto again = start(other_events);
    EXPECT_EQ(outcome(again).error(), command_error(EngineErrorKind::Unavailable, kAlreadyAsking));
  }
  EXPECT_EQ(dialogs->shown_dialogs().size(), 1u);
  held->answer("Запустить");
  auto answer = outcome(first);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, kReady);
  EXPECT_TRUE(first_events.wait_last(kReady));

  // A start while it runs: the state at once and a new stream, no dialog.
  Events second_events;
  auto second = start(second_events);
  EXPECT_EQ(outcome(second).value(), kReady);
  EXPECT_EQ(dialogs->shown_dialogs().size(), 1u);

  // The three calls below raise this count by two in total: one for the first take_over, and one
  // for the repeated take_over and the hand_back together.
  const auto interrupts = context.browser->interrupts.snapshot();
  EXPECT_EQ(control("take_over").value(), "null");
  EXPECT_TRUE(second_events.wait_last(kTakenOver));
  EXPECT_EQ(context.browser->interrupts.snapshot(), interrupts + 1);
  EXPECT_EQ(control("take_over").value(), "null");  // again: published again
  EXPECT_EQ(control("hand_back").value(), "null");
  EXPECT_TRUE(second_events.wait_last(kReady));
  EXPECT_EQ(context.browser->interrupts.snapshot(), interrupts + 2);

  EXPECT_EQ(control("stop").value(), "null");
  EXPECT_TRUE(first_events.wait_last(kOff));
  EXPECT_TRUE(second_events.wait_last(kOff));
  const std::size_t sent = first_events.count();
  EXPECT_EQ(control("stop").value(), "null");  // nothing running: off again, streams already ended
  EXPECT_EQ(first_events.count(), sent);
  EXPECT_EQ(control("take_over").error(), command_error(EngineErrorKind::ToolDenied, browser::kBrowserNotOpen));
  EXPECT_EQ(control("hand_back").error(), command_error(EngineErrorKind::ToolDenied, browser::kBrowserNotOpen));
  // After a stop, no folder with this prefix may be left under the profile root.
  for (const auto& e : fs::directory_iterator(root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("orvesta-chrome-")) << e.path();
  }
}

TEST_F(CommandsFixture, ThePersonSayingNoOrThePageGoingAwayStartsNothing) {
  Events events;
  auto cancelled = start(events);
  dialogs->wait_for_dialog()->answer("Отмена");
  EXPECT_EQ(outcome(cancelled).error(), command_error(EngineErrorKind::InvalidRequest, kNotStarted));
  // Closing the dialog without choosing a button, passed as nullopt, counts as the same refusal as
  // the cancel button.
  auto closed = start(events);
  dialogs->wait_for_dialog()->answer(std::nullopt);
  EXPECT_EQ(outcome(closed).error(), command_error(EngineErrorKind::InvalidRequest, kNotStarted));

  auto reloaded = start(events);
  auto held = dialogs->wait_for_dialog();
  context.page_counter->fetch_add(1);  // the page reloads while the dialog is open
  held->answer("Запустить");
  // Consent was given, but the page counter moved from 7 to 8 while the dialog was open, so the
  // answer no longer belongs to the current page.
  EXPECT_EQ(outcome(reloaded).error(), command_error(EngineErrorKind::InvalidRequest, kPageGone));
  EXPECT_FALSE(chrome_started());
  EXPECT_EQ(status(), browser::BrowserStatus::Off);
  EXPECT_EQ(events.count(), 0u);
}

TEST_F(CommandsFixture, AStopDuringTheLaunchAnswersStoppedAndLeavesNothing) {
  // Keeps the launch in the Starting state long enough for the calls below to meet it there.
  slow_chrome("0.5");
  Events events;
  auto starting = start(events);
  dialogs->wait_for_dialog()->answer("Запустить");
  ASSERT_TRUE(wait_status(browser::BrowserStatus::Starting));
  // A second start while the first still launches answers the state, with no dialog.
  Events second_events;
  auto second = start(second_events);
  EXPECT_EQ(outcome(second).value(), R"({"state":"starting","acting":null,"log":[]})");
  EXPECT_EQ(dialogs->shown_dialogs().size(), 1u);
  EXPECT_EQ(control("take_over").error(), command_error(EngineErrorKind::ToolDenied, browser::kBrowserNotOpen));
  EXPECT_EQ(control("stop").value(), "null");
  // Read without polling: by the time stop answers, the status is already Off, even though the
  // launch was still under way.
  EXPECT_EQ(status(), browser::BrowserStatus::Off);
  EXPECT_TRUE(second_events.wait_last(kOff));
  EXPECT_EQ(outcome(starting).error(), command_error(EngineErrorKind::ToolDenied, browser::kStoppedWhileStarting));
  EXPECT_EQ(status(), browser::BrowserStatus::Off);
  for (const auto& e : fs::directory_iterator(root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("orvesta-chrome-")) << e.path();
  }
  std::ifstream in(root / "pid");
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  // Signal 0 tests for existence without sending anything. The process may need a moment to
  // disappear after the stop, so this allows up to two seconds.
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(pid, 0), 0) << "the fake Chrome still runs: "
                               << orv::test::proc_bytes("/proc/" + std::to_string(pid) + "/stat");
}

TEST_F(CommandsFixture, APageLoadStopsTheBrowserAndEndsItsStream) {
  Events events;
  // The answer is queued before the start, so the test need not wait for the dialog.
  dialogs->script_answer("Запустить");
  auto started = start(events);
  ASSERT_EQ(outcome(started).value(), kReady);
  // The counter moves before the stop, so the old stream is already stale when the browser goes
  // off. That is why the count below stays at 1, the ready text, with no off text added.
  context.page_counter->fetch_add(1);
  stop_for_page_load(context.browser, context.settings);
  ASSERT_TRUE(wait_status(browser::BrowserStatus::Off));
  // The old page's stream sends nothing more once its page is gone.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.count(), 1u);
}

TEST_F(CommandsFixture, UnknownControlsAreRefused) {
  // Each text is valid JSON but not a known control: "Stop" differs in letter case and ["stop"] in
  // type. The control helper is bypassed because it can build nothing but strings.
  for (const char* text : {R"("Stop")", R"("")", "1", "null", R"(["stop"])"}) {
    auto value = json::parse_strict(text);
    ASSERT_TRUE(value.has_value());
    auto r = runtime.spawn([c = context, v = *value]() -> boost::asio::awaitable<Result<std::string>> {
      auto controlling = local_browser_control(c, v);
      co_return co_await std::move(controlling);
    }).wait_blocking();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->error().kind, EngineErrorKind::InvalidRequest) << text;
  }
}

}  // namespace
}  // namespace orv::local_browser
