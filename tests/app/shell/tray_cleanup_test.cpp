// The tray's menu model and handlers, the page-load and exit clean-up, and
// the main window's close and focus handling.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/shell/page_cleanup.hpp"
#include "app/shell/tray_menu.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv::shell {
namespace {

using relay::DeviceState;
using relay::DeviceStateCode;
using tray::MenuItem;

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
  for (std::string_view id : {"open", "status", "update", "bogus", "quit"}) tray_menu_event(actions, id);
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "recheck", "install", "quit"}));
}

TEST(TrayMenu, TaskRebuildsOnEachRealChange) {
  rt::Runtime runtime;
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
    std::lock_guard lock(mutex);
    EXPECT_EQ(menus[0][0].text, "Подключено к orvesta.ai");
    EXPECT_EQ(menus[1][0].text, "Нет связи с orvesta.ai");
    EXPECT_EQ(menus[2][2].id, "update");
    EXPECT_EQ(menus[3], (tray::Menu{item("status", "Нет связи с orvesta.ai", false), kSeparator, kOpen, kQuit}));
  }
  // Both senders gone: the task ends.
  { auto gone_device = std::move(device_tx); auto gone_ready = std::move(ready_tx); }
  EXPECT_TRUE(task.wait_blocking());
}

class Shell final : public TerminalSession {
 public:
  explicit Shell(std::atomic<int>& closed) : closed_(closed) {}
  void close() override { ++closed_; }

 private:
  std::atomic<int>& closed_;
};

struct Recorder final : WorkspaceCleanup, BrowserPanelCleanup, LocalBrowserCleanup {
  std::atomic<int> workspaces{0}, panels{0}, stops{0}, exit_stops{0};
  bool on = false;
  void clear_workspaces() override { ++workspaces; }
  void close_browser_panel() override { ++panels; }
  bool running() const override { return on; }
  boost::asio::awaitable<void> stop() override {
    ++stops;
    co_return;
  }
  void stop_at_exit() override { ++exit_stops; }
};

struct CleanupFixture {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::atomic<int> closed{0};
  std::atomic<int> installs{0};
  std::vector<std::function<void()>> detached;
  int spawned = 0;
  CleanupScope scope;

  CleanupFixture() {
    scope.resources.workspaces = recorder;
    scope.resources.browser_panel = recorder;
    scope.resources.local_browser = recorder;
    scope.page_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    scope.run_detached = [this](std::function<void()> job) { detached.push_back(std::move(job)); };
    scope.spawn = [this](std::function<boost::asio::awaitable<void>()>) { ++spawned; };
    scope.install_pending_update = [this] { ++installs; };
  }
  // Opens a terminal as the terminal commands do: the next id from the counter.
  std::uint64_t open_terminal() {
    auto& r = *scope.resources.terminals;
    std::lock_guard lock(r.mutex);
    const std::uint64_t id = ++r.last_id;
    r.entries[id] = TerminalEntry{std::make_shared<Shell>(closed)};
    return id;
  }
};

TEST(PageLoadCleanup, ReloadClosesTerminalsOffThreadAndKeepsTheIdCounter) {
  CleanupFixture f;
  f.open_terminal();
  f.open_terminal();
  page_load_cleanup(f.scope, {webview::PageLoadEvent::Stage::Finished, "https://chat/"});
  EXPECT_EQ(f.scope.page_counter->load(), 0u);
  EXPECT_EQ(f.recorder->workspaces.load(), 0);

  page_load_cleanup(f.scope, {webview::PageLoadEvent::Stage::Started, "https://chat/"});
  EXPECT_EQ(f.scope.page_counter->load(), 1u);
  EXPECT_TRUE(f.scope.resources.terminals->entries.empty());
  // The shells are closed on the blocking thread, not in the handler.
  EXPECT_EQ(f.closed.load(), 0);
  ASSERT_EQ(f.detached.size(), 1u);
  f.detached[0]();
  EXPECT_EQ(f.closed.load(), 2);
  EXPECT_EQ(f.recorder->panels.load(), 1);
  EXPECT_EQ(f.recorder->workspaces.load(), 1);
  EXPECT_EQ(f.spawned, 0);  // the local browser is off: nothing to stop
  EXPECT_EQ(f.open_terminal(), 3u);

  // No terminals: no blocking job; a running browser is stopped by a task.
  f.recorder->on = true;
  f.scope.resources.terminals->entries.clear();
  page_load_cleanup(f.scope, {webview::PageLoadEvent::Stage::Started, "https://chat/"});
  EXPECT_EQ(f.detached.size(), 1u);
  EXPECT_EQ(f.spawned, 1);
  EXPECT_EQ(f.installs.load(), 0);
}

TEST(ExitCleanup, ClosesEverythingHereAndInstallsThePendingUpdate) {
  CleanupFixture f;
  f.open_terminal();
  f.open_terminal();
  exit_cleanup(f.scope, webview::RunEvent::ExitRequested);
  EXPECT_EQ(f.installs.load(), 0);
  exit_cleanup(f.scope, webview::RunEvent::Exit);
  EXPECT_EQ(f.closed.load(), 2);  // on the calling thread
  EXPECT_TRUE(f.detached.empty());
  EXPECT_EQ(f.recorder->workspaces.load(), 1);
  EXPECT_EQ(f.recorder->exit_stops.load(), 1);
  EXPECT_EQ(f.installs.load(), 1);
  // Places left empty by features not built are skipped.
  CleanupScope bare;
  bare.page_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  page_load_cleanup(bare, {webview::PageLoadEvent::Stage::Started, "x"});
  exit_cleanup(bare, webview::RunEvent::Exit);
  EXPECT_EQ(bare.page_counter->load(), 1u);
}

TEST(MainWindowEvents, CloseSavesAndHidesFocusRechecks) {
  std::vector<std::string> calls;
  WindowEventActions actions{[&] { calls.push_back("save"); }, [&] { calls.push_back("hide"); },
                             [&] { calls.push_back("recheck"); }};
  EXPECT_TRUE(on_main_close_requested(actions));
  on_main_focus(actions, false);
  on_main_focus(actions, true);
  EXPECT_EQ(calls, (std::vector<std::string>{"save", "hide", "recheck"}));
}

}  // namespace
}  // namespace orv::shell
