// The tray's menu model and handlers, the page-load and exit clean-up, and
// the main window's close and focus handling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "app/shell/page_cleanup.hpp"
#include "app/shell/tray_menu.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "tests/process/helpers.hpp"

namespace orv::shell {
namespace {

using relay::DeviceState;
using relay::DeviceStateCode;
using tray::MenuItem;

// Both texts end up in the expected labels: the first in the status rows, the second in the "open"
// row.
constexpr TrayTexts kTexts{"orvesta.ai", "Orvesta"};

MenuItem item(std::string id, std::string text, bool enabled = true) {
  return MenuItem{MenuItem::Kind::Item, std::move(id), std::move(text), enabled};
}
const MenuItem kSeparator{MenuItem::Kind::Separator, "", "", true};
const MenuItem kOpen = item("open", "Открыть Orvesta");
const MenuItem kQuit = item("quit", "Выйти");

TEST(TrayMenu, ItemsForEachDeviceStateAndReadyUpdate) {
  struct Case {
    DeviceStateCode state;
    std::optional<std::string> ready;
    tray::Menu menu;
  };
  // Unpaired has neither a status row nor a separator; the other states start with both, and the
  // status row is disabled. The ready version is tidied before it is shown: " V0.3.0 " loses its
  // spaces and becomes v0.3.0, and "vv1.0.0-beta" keeps a single v.
  const std::vector<Case> cases = {
      {DeviceStateCode::Unpaired, std::nullopt, {kOpen, kQuit}},
      {DeviceStateCode::Pending,
       " V0.3.0 ",
       {item("status", "Подтвердите код в настройках", false), kSeparator,
        item("update", "Перезапустить и обновить (v0.3.0)"), kOpen, kQuit}},
      {DeviceStateCode::Connected, std::nullopt,
       {item("status", "Подключено к orvesta.ai", false), kSeparator, kOpen, kQuit}},
      {DeviceStateCode::Offline, "vv1.0.0-beta",
       {item("status", "Нет связи с orvesta.ai", false), kSeparator,
        item("update", "Перезапустить и обновить (v1.0.0-beta)"), kOpen, kQuit}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_tray_menu(DeviceState{c.state, "dev"}, c.ready, kTexts), c.menu)
        << relay::device_state_name(c.state);
  }
}

TEST(TrayMenu, ItemsDoWhatTheySay) {
  std::vector<std::string> calls;
  TrayActions actions;
  actions.show_main_window = [&] { calls.push_back("show"); };
  actions.recheck = [&] { calls.push_back("recheck"); };
  actions.install_update = [&] { calls.push_back("install"); };
  actions.quit = [&] { calls.push_back("quit"); };
  // Five ids give four calls, because the unknown "bogus" is ignored. "status" maps to a recheck
  // although the menu builds that row disabled.
  for (std::string_view id : {"open", "status", "update", "bogus", "quit"}) tray_menu_event(actions, id);
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "recheck", "install", "quit"}));
}

// The task runs on the runtime, listens to both channels and passes each new menu to set_menu. The
// test waits for every menu before the next send: a watch channel keeps just its latest value, so
// two quick sends could merge into one rebuild and shift the indexes checked at the end.
TEST(TrayMenu, TaskRebuildsOnEachRealChange) {
  rt::Runtime runtime;
  // The starting values must not produce a menu of their own, since menus[0] is expected to show
  // the Connected state sent later.
  auto [device_tx, device_rx] = rt::watch_channel<DeviceState>(DeviceState{});
  auto [ready_tx, ready_rx] = rt::watch_channel<std::optional<std::string>>(std::nullopt);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<tray::Menu> menus;
  auto set_menu = [&](tray::Menu m) {
    std::lock_guard lock(mutex);
    menus.push_back(std::move(m));
    cv.notify_all();
  };
  auto task = runtime.spawn(tray_menu_task(set_menu, device_rx, ready_rx, kTexts));
  auto wait_menus = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    // The predicate is checked under the lock, so a menu that arrived before the wait still
    // counts. The 20 second limit turns a lost rebuild into a failure instead of a hang.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return menus.size() >= n; });
  };
  device_tx.send_if_changed(DeviceState{DeviceStateCode::Connected, "d"});
  ASSERT_TRUE(wait_menus(1));
  device_tx.send_if_changed(DeviceState{DeviceStateCode::Offline, "d"});
  ASSERT_TRUE(wait_menus(2));
  ready_tx.send_if_changed(std::string("0.3.0"));
  ASSERT_TRUE(wait_menus(3));
  // An update becomes required: the ready update goes, and so does the item.
  ready_tx.send_if_changed(std::nullopt);
  ASSERT_TRUE(wait_menus(4));
  {
    // The task is still alive here and may call set_menu from another thread, so the list is read
    // under its mutex.
    std::lock_guard lock(mutex);
    EXPECT_EQ(menus[0][0].text, "Подключено к orvesta.ai");
    EXPECT_EQ(menus[1][0].text, "Нет связи с orvesta.ai");
    // Index 2 is the first row after the status row and the separator.
    EXPECT_EQ(menus[2][2].id, "update");
    EXPECT_EQ(menus[3], (tray::Menu{item("status", "Нет связи с orvesta.ai", false), kSeparator, kOpen, kQuit}));
  }
  // Both senders gone: the task ends.
  { auto gone_device = std::move(device_tx); auto gone_ready = std::move(ready_tx); }
  EXPECT_TRUE(task.wait_blocking());
}

// Collects a terminal's events; counts its exit event.
class ShellEvents {
 public:
  // The returned sink captures this object by address, so a ShellEvents must outlive the terminal
  // that reports to it.
  terminal::EventSink sink() {
    return [this](std::string json) {
      std::lock_guard guard(lock_);
      if (json == terminal::exit_event()) ++exits_;
      changed_.notify_all();
    };
  }
  bool wait_for_exit() {
    std::unique_lock guard(lock_);
    // The count is kept rather than just signalled, so an exit that came before the call is seen
    // at once.
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return exits_ > 0; });
  }
  int exits() {
    std::lock_guard guard(lock_);
    return exits_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int exits_ = 0;
};

// A shell state with real terminals (a real shell in the real sandbox on a
// pty) and a real folder table with a grant.
class Cleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto network = process::test::user_network({});
    // Skipping returns from SetUp before base_ is set. The test body does not run then, but
    // TearDown still does.
    if (!network.available) GTEST_SKIP() << "a terminal's sandbox needs its network here: " << network.refusal;
    base_ = process::test::fresh_folder("cleanup");
    std::filesystem::create_directories(base_ / "home/project");
    config_.launcher = process::test::kExe;
    config_.home = base_ / "home";
    config_.shell = "/bin/sh";
    config_.scratch_root = base_ / "scratch";
    config_.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", config_.home.string()}};
    // Jobs are only queued here, never started. A test takes them and runs them itself, which lets
    // it look at the state between the clean-up and the end of the shells.
    state_.run_detached = [this](std::function<void()> job) {
      std::lock_guard guard(jobs_lock_);
      jobs_.push_back(std::move(job));
    };
    state_.install_pending_update = [this] { ++installs_; };
  }
  void TearDown() override {
    std::error_code ec;
    // An empty base_ means SetUp was skipped and there is nothing to remove. The error code
    // overload keeps a failed removal from throwing.
    if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  }
  // Opens a terminal as the page's command does, for the current page.
  Result<terminal::OpenedTerminal> open_terminal(ShellEvents& events) {
    return terminal::open_terminal(*state_.terminals, config_, base_ / "home/project", {24, 80}, std::nullopt,
                                   events.sink(), state_.page_counter, state_.page_counter->load());
  }
  // Opens a folder and grants it to the assistant, for the current page.
  void open_granted_folder() {
    workspace::OpenFolder folder;
    folder.name = "project";
    folder.root = base_ / "home/project";
    auto opened = state_.workspace->insert(std::move(folder), *state_.page_counter, state_.page_counter->load());
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(state_.workspace->grant(opened->id, workspace::GrantMode::ReadOnly, *state_.page_counter,
                                        state_.page_counter->load())
                    .has_value());
  }
  // Counts the entries left in the scratch folder. A folder that does not exist sets the error
  // code and also gives 0, so 0 means "nothing left" in either case.
  std::size_t scratch_entries() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(base_ / "scratch", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }
  std::vector<std::function<void()>> take_jobs() {
    std::lock_guard guard(jobs_lock_);
    // The queue is emptied as it is handed over, so a second call returns just the jobs posted
    // since, and the caller runs them without holding the lock.
    return std::exchange(jobs_, {});
  }

  std::filesystem::path base_;
  terminal::TerminalConfig config_;
  ShellState state_;
  std::mutex jobs_lock_;
  std::vector<std::function<void()>> jobs_;
  std::atomic<int> installs_{0};
};

TEST_F(Cleanup, ReloadEndsBothShellsOffThreadRevokesGrantsAndKeepsTheIdCounter) {
  ShellEvents first, second;
  auto one = open_terminal(first);
  ASSERT_TRUE(one) << one.error().message;
  auto two = open_terminal(second);
  ASSERT_TRUE(two) << two.error().message;
  // Ids start at 1 and go up by one, so the second terminal has 2. The third, opened after the
  // reload, must get 3 and not start over.
  EXPECT_EQ(two->id, 2u);
  open_granted_folder();
  // Subscribed after the grant is in place, so the change checked below stands for the revocation
  // and not for the grant itself.
  auto grants = state_.workspace->subscribe_grants();

  page_load_cleanup(state_);
  EXPECT_EQ(state_.page_counter->load(), 1u);
  // The new page finds nothing of the old one at once...
  EXPECT_EQ(state_.terminals->size(), 0u);
  EXPECT_EQ(state_.workspace->open_count(), 0u);
  EXPECT_EQ(grants_json(state_.workspace->grants_snapshot()), "{\"grants\":[],\"acting\":null}");
  EXPECT_TRUE(grants.has_changed());
  // ...while the shells end on the blocking thread, not in the handler.
  auto jobs = take_jobs();
  // Both shells are ended by a single job. Until the test calls it, neither terminal may have sent
  // its exit event.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(first.exits() + second.exits(), 0);
  jobs[0]();
  EXPECT_TRUE(first.wait_for_exit());
  EXPECT_TRUE(second.wait_for_exit());
  // The terminals' scratch folders must be gone by the time both exits have arrived.
  EXPECT_EQ(scratch_entries(), 0u);

  // Ids go on from the old counter; a reload with nothing open posts no job.
  ShellEvents third;
  auto next = open_terminal(third);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->id, 3u);
  // Closed by hand so that the table is empty and the next clean-up finds no shell to end.
  state_.terminals->remove_and_close(next->id);
  page_load_cleanup(state_);
  EXPECT_TRUE(take_jobs().empty());
  // A page load must leave the pending update alone; installing it belongs to exit_cleanup.
  EXPECT_EQ(installs_.load(), 0);
}

TEST_F(Cleanup, ExitEndsEverythingHereThenInstallsThePendingUpdate) {
  ShellEvents first, second;
  ASSERT_TRUE(open_terminal(first));
  ASSERT_TRUE(open_terminal(second));
  open_granted_folder();
  std::vector<std::string> order;
  // Replaces the fixture's counter with a snapshot taken at the moment of the call. It reads the
  // exits without waiting, so exit_cleanup itself has to block until both shells have reported
  // their end and the folder is closed. Installing any earlier would record fewer than 2 exits.
  state_.install_pending_update = [&] {
    // By the time the update is installed every shell has ended.
    order.push_back("install after " + std::to_string(first.exits() + second.exits()) + " exits, " +
                    std::to_string(state_.workspace->open_count()) + " folders");
  };
  exit_cleanup(state_);
  EXPECT_TRUE(take_jobs().empty());  // on the calling thread
  EXPECT_EQ(order, (std::vector<std::string>{"install after 2 exits, 0 folders"}));
  EXPECT_EQ(state_.terminals->size(), 0u);
  EXPECT_EQ(scratch_entries(), 0u);
}

TEST(MainWindowEvents, CloseSavesAndHidesFocusRechecks) {
  std::vector<std::string> calls;
  WindowEventActions actions{[&] { calls.push_back("save"); }, [&] { calls.push_back("hide"); },
                             [&] { calls.push_back("recheck"); }};
  // Closing must save before it hides. Of the two focus calls only the one with true rechecks, so
  // losing focus adds nothing to the list.
  EXPECT_TRUE(on_main_close_requested(actions));
  on_main_focus(actions, false);
  on_main_focus(actions, true);
  EXPECT_EQ(calls, (std::vector<std::string>{"save", "hide", "recheck"}));
}

}  // namespace
}  // namespace orv::shell
