/*
 * Starts, stops and kills a browser process and checks that no process, profile directory or
 * session outlives it. Most tests launch a fake Chrome steered by environment variables, which
 * writes its pid into a scratch directory; the last one drives a real Chromium where one is found.
 * Starting and stopping run as tasks on the fixture's runtime and act on one shared LocalBrowser.
 * The browser's pid doubles as its session id, so the tests scan /proc for it after the end to
 * find children left behind as well.
 */
#include "local-providers/cdp/browser/browser_lifecycle.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "local-providers/process/scratch.hpp"
#include "tests/support/proc_probes.hpp"

namespace orv::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every live process whose session is `sid` (Chrome leads a session of its own).
std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (dirent* e = ::readdir(proc)) {
    // atoi gives 0 for names that are not numbers, such as "self", and the next line drops them.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = orv::test::proc_bytes("/proc/" + std::string(e->d_name) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a closing one, so
    // parsing starts after the last. For "42 (a) b) S 1 42 42" the rest is "S 1 42 42": state,
    // parent, process group and session.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    if (session == sid) members.push_back(pid);
  }
  ::closedir(proc);
  return members;
}

// Polls for up to about five seconds, 100 times 50 ms, because a killed process keeps its /proc
// entry until it has been reaped.
bool eventually_empty(pid_t sid) {
  for (int i = 0; i < 100; ++i) {
    if (session_members(sid).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The root also holds the fake's pid file, so only names with the profile prefix count.
std::vector<fs::path> profiles_in(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename().string().starts_with(cdp::kProfilePrefix)) found.push_back(e.path());
  }
  return found;
}


struct LifecycleFixture : ::testing::Test {
  rt::Runtime runtime;
  fs::path root;
  std::shared_ptr<LocalBrowser> browser = std::make_shared<LocalBrowser>(cdp::HostResolver{});

  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/bcore-browser-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root = name;
  }
  void TearDown() override { process::remove_tree_no_follow(root); }

  StartOptions fake(const std::string& mode, const std::string& delay = "0") {
    // A stand-in for Chrome: writes its pid, then exits, stays silent, leaves
    // a child behind or answers every command after a delay.
    const fs::path program = ORV_FAKE_CHROME;
    StartOptions o;
    o.launch.search.fixed = {program};
    // With no names left to search for, only the fixed path can be chosen, even on a machine with
    // a real Chrome.
    o.launch.search.names.clear();
    o.launch.profile_root = root;
    o.launch.environment = cdp::current_environment();
    o.launch.environment.push_back({"FAKE_CHROME_PID", (root / "pid").string()});
    o.launch.environment.push_back({"FAKE_CHROME_MODE", mode});
    o.launch.environment.push_back({"FAKE_CHROME_DELAY", delay});
    // Short enough for the "silent" mode to fail quickly, yet longer than the 0.5 delay with which
    // another test holds a start open.
    o.launch.ready_bound = 1s;
    o.shutdown.own_exit = 100ms;
    o.shutdown.after_kill = 500ms;
    return o;
  }
  // Waits up to about two seconds for the pid. A file that exists but is still empty fails the
  // read and is tried again; -1 means that no pid appeared.
  pid_t fake_pid() {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(root / "pid");
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // Returns without waiting, so a test can act while the start is in progress. The task shares
  // ownership of the browser.
  rt::TaskHandle<Result<void>> start(StartOptions o) {
    return runtime.spawn([b = browser, o = std::move(o)]() mutable -> boost::asio::awaitable<Result<void>> {
      auto starting = start_local_browser(b, std::move(o));
      co_return co_await std::move(starting);
    });
  }
  void stop(ShutdownBounds bounds) {
    auto task = runtime.spawn([b = browser, bounds]() -> boost::asio::awaitable<void> {
      co_await stop_local_browser(b, bounds);
    });
    task.wait_blocking();
  }
  // Call it only once the browser has ended or been stopped. The process check comes first since
  // it is the one that waits; the others look just once.
  void expect_nothing_left(pid_t chrome) {
    EXPECT_TRUE(eventually_empty(chrome)) << "processes of Chrome's session remain";
    EXPECT_TRUE(profiles_in(root).empty());
    EXPECT_EQ(browser_state_snapshot(*browser).state, BrowserStatus::Off);
    // Guards starting and session, which the runtime's tasks also use.
    std::lock_guard lock(browser->mutex);
    EXPECT_FALSE(browser->starting);
    EXPECT_EQ(browser->session, nullptr);
  }
};

TEST_F(LifecycleFixture, FailedStartsLeaveNothingBehind) {
  struct Case {
    const char* mode;
    std::string_view message;
  };
  const Case cases[] = {
      {"exit", cdp::kChromeClosedEarly},
      {"silent", cdp::kChromeTooSlow},
      {"child-exit", cdp::kChromeClosedEarly},  // its child keeps the pipe open
  };
  for (const auto& c : cases) {
    // Without this, fake_pid() could return the pid of the previous case.
    fs::remove(root / "pid");
    auto task = start(fake(c.mode));
    auto r = task.wait_blocking();
    // The outer layer says whether the task delivered anything, the inner one whether the start
    // succeeded.
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value()) << c.mode;
    EXPECT_EQ(r->error(), new_engine_error(EngineErrorKind::Unavailable, c.message)) << c.mode;
    expect_nothing_left(fake_pid());
  }
  StartOptions missing = fake("exit");
  // The only path to try does not exist, so no process starts and there is just the error to
  // check.
  missing.launch.search.fixed = {root / "no-chrome"};
  auto r = start(std::move(missing)).wait_blocking();
  EXPECT_EQ(r->error(), new_engine_error(EngineErrorKind::Unavailable, cdp::kChromeNotInstalled));
}

TEST_F(LifecycleFixture, AStopDuringTheStartWinsAndASecondStartIsRefused) {
  auto first = start(fake("answer", "0.5"));
  // Once the pid file is there the process runs, and the delayed answers keep the start from
  // completing. That makes the Starting state below certain to be seen.
  const pid_t chrome = fake_pid();
  ASSERT_GT(chrome, 0);
  EXPECT_EQ(browser_state_snapshot(*browser).state, BrowserStatus::Starting);
  auto second = start(fake("answer")).wait_blocking();
  EXPECT_EQ(second->error(), command_error(EngineErrorKind::Unavailable, kAlreadyStarting));
  // Off must hold as soon as the stop returns, before the result of the first start is collected.
  stop(fake("answer").shutdown);
  EXPECT_EQ(browser_state_snapshot(*browser).state, BrowserStatus::Off);
  auto r = first.wait_blocking();
  // The interrupted start reports the stop as its reason, not a Chrome that closed early.
  EXPECT_EQ(r->error(), command_error(EngineErrorKind::ToolDenied, kStoppedWhileStarting));
  expect_nothing_left(chrome);
}

TEST_F(LifecycleFixture, ChromeEndingByItselfTurnsTheStateOff) {
  auto r = start(fake("answer")).wait_blocking();
  ASSERT_TRUE(r->has_value()) << r->error();
  EXPECT_EQ(browser_state_snapshot(*browser).state, BrowserStatus::Ready);
  const pid_t chrome = fake_pid();
  // Subscribed, and the interrupt count taken, before the kill, so the change to Off cannot slip
  // past unseen.
  auto rx = browser->state.subscribe();
  const auto interrupts = browser->interrupts.snapshot();
  ::kill(chrome, SIGKILL);
  auto off = runtime.spawn([&rx]() -> boost::asio::awaitable<rt::Waited<BrowserState>> {
    co_return co_await rx.wait_for([](const BrowserState& s) { return s.state == BrowserStatus::Off; });
  });
  ASSERT_TRUE(off.wait_blocking().has_value());
  // Exactly one more: the unexpected end interrupts once, not once per step of the cleanup.
  EXPECT_EQ(browser->interrupts.snapshot(), interrupts + 1);
  expect_nothing_left(chrome);
}

// The real browser: started headless over the pipe, asked something, stopped.
TEST_F(LifecycleFixture, RealChromium) {
  StartOptions o;
  o.launch.search = cdp::ChromeSearch{};
  o.launch.search.search_path = "/usr/bin";
  if (!cdp::find_chrome(o.launch.search)) GTEST_SKIP() << "no Chromium on this machine";
  o.launch.profile_root = root;
  // Chromium refuses to run as root with its sandbox on, so the launch has to know.
  o.launch.as_root = ::geteuid() == 0;
  o.launch.environment = cdp::current_environment();
  o.launch.extra_arguments = {"--headless=new", "--disable-gpu", "--disable-background-networking",
                              "--disable-component-update"};
  o.shutdown.own_exit = 100ms;
  auto r = start(o).wait_blocking();
  ASSERT_TRUE(r->has_value()) << r->error();
  auto session = current_session(*browser);
  ASSERT_NE(session, nullptr);
  pid_t chrome = 0;
  {
    // The job is read under its mutex, and the block ends the lock before any command is sent.
    std::lock_guard lock(session->job_mutex);
    chrome = session->job->leader().pid();
  }
  ASSERT_EQ(profiles_in(root).size(), 1u);
  auto asked = runtime.spawn([session]() -> boost::asio::awaitable<Result<boost::json::value>> {
    boost::json::object params;
    params["url"] = "about:blank";
    auto creating = send_cdp_command(*session, "Target.createTarget", std::move(params));
    auto created = co_await std::move(creating);
    if (!created) co_return created;
    auto refusing = send_cdp_command(*session, "Target.noSuchMethod", boost::json::object{});
    auto refused = co_await std::move(refusing);
    // The unknown method has to be refused. An acceptance is turned into an error, while the
    // refusal's message becomes the task's value and is compared below.
    if (refused) co_return std::unexpected(EngineError{EngineErrorKind::Protocol, "accepted"});
    co_return boost::json::value(refused.error().message);
  }).wait_blocking();
  ASSERT_TRUE(asked->has_value()) << asked->error();
  EXPECT_TRUE(asked->value().as_string().starts_with("the browser refused Target.noSuchMethod: "))
      << boost::json::serialize(asked->value());
  session.reset();
  // Chrome still runs after the test has dropped its own pointer. This also shows that the scan
  // finds the processes, without which an empty result later would prove nothing.
  EXPECT_FALSE(session_members(chrome).empty());
  stop(o.shutdown);
  expect_nothing_left(chrome);
}

}  // namespace
}  // namespace orv::browser
