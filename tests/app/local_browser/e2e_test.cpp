// End to end: the chat page in a real WebKitGTK webview starts the local
// browser through the real consent dialog, pressing its buttons the way a
// person would; a real Chromium opens its window under Xvfb, the state
// channel follows it through take over, hand back and stop, and afterwards no
// process of that Chromium and no profile folder remain. Run by
// tests/app/shell/run_e2e.sh in a private network namespace where the chat
// host is this process's own HTTPS server.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/local_browser/local_browser.hpp"
#include "app/shell/shell_state.hpp"
#include "local-providers/cdp/browser/local_browser.hpp"
#include "tests/app/support/page_harness.hpp"
#include "tests/support/proc_probes.hpp"

// Whether a mapped top-level X window belongs to one of `pids` (x_windows.cpp).
bool has_mapped_window(const std::vector<pid_t>& pids);

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e2e;

const char* kChatPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>chat</title></head><body><script>
window.__events = [];
function settle(p) { return p.then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, e: e }; }); }
window.__start = function () {
  var channel = new window.__ORVESTA__.Channel(function (m) { window.__events.push(m); });
  return settle(window.__ORVESTA__.invoke('local_browser_start', { events: channel }));
};
window.__control = function (c) { return settle(window.__ORVESTA__.invoke('local_browser_control', { control: c })); };
window.__last = async function (state) {
  while (!window.__events.length || window.__events[window.__events.length - 1].state !== state) {
    await new Promise(function (r) { setTimeout(r, 10); });
  }
  return window.__events[window.__events.length - 1];
};
</script></body></html>)HTML";

// Runs the GTK main loop until `done` holds, also when nothing wakes the loop
// (the browser's state changes on the runtime's threads).
template <class F>
void poll_until(F done) {
  while (!done()) g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
}

boost::json::value state(std::string_view s) {
  return boost::json::object{{"state", s}, {"acting", nullptr}, {"log", boost::json::array{}}};
}

// Live processes whose command line names `needle`.
std::vector<pid_t> processes_naming(const std::string& needle) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == ::getpid()) continue;
    const std::string cmdline = orv::test::proc_bytes("/proc/" + std::string(e->d_name) + "/cmdline");
    if (cmdline.find(needle) != std::string::npos) found.push_back(pid);
  }
  if (proc) ::closedir(proc);
  return found;
}

std::vector<fs::path> profiles_in(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (e.path().filename().string().starts_with("orvesta-chrome-")) found.push_back(e.path());
  }
  return found;
}

bool nothing_left(const fs::path& root) {
  for (int i = 0; i < 200; ++i) {
    if (profiles_in(root).empty() && processes_naming(root.string()).empty()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

TEST(LocalBrowserPage, ConsentStartTakeOverHandBackAndStop) {
  // The profile folders go to a temporary folder of this test only.
  const fs::path temp = fs::path(env("HOME")) / "tmp";
  fs::create_directories(temp);
  ::setenv("TMPDIR", temp.c_str(), 1);
  ::setenv("ORVESTA_DESKTOP_TEST_CHROME_ARGS",
           "--disable-background-networking --disable-component-update --disable-gpu --no-first-run", 1);

  PageHarness h(kChatPage);
  ASSERT_NO_FATAL_FAILURE(h.start());
  auto& runtime = h.runtime;
  auto& shell_state = h.state;
  shell_state->local_browser_handle = std::make_shared<browser::LocalBrowser>(cdp::make_host_resolver(runtime));
  auto settings = local_browser::settings_from_process();
  ASSERT_TRUE(settings.has_value()) << settings.error();
  settings->runtime = &runtime;
  settings->start.shutdown.own_exit = 200ms;
  if (!cdp::find_chrome(settings->start.launch.search)) GTEST_SKIP() << "no Chromium on this machine";
  const fs::path profile_root = settings->start.launch.profile_root;
  shell_state->local_browser_settings = std::make_shared<const local_browser::BrowserSettings>(std::move(*settings));
  auto snapshot = [&] { return browser::browser_state_snapshot(*shell_state->local_browser_handle).state; };
  ASSERT_NO_FATAL_FAILURE(h.open_window());
  WebKitWebView* view = h.view;
  GtkWindow* main_window = h.main_window;

  // Three starts at once: one dialog, the other two refused.
  PageCall first(view, "return await window.__start();");
  GtkWindow* dialog = wait_for_message_dialog();
  PageCall second(view, "return await window.__start();");
  PageCall third(view, "return await window.__start();");
  const auto asking = page_error("unavailable", "the person is already being asked to start the local browser");
  EXPECT_EQ(second.wait(), asking);
  EXPECT_EQ(third.wait(), asking);
  EXPECT_EQ(gtk_window_get_transient_for(dialog), main_window);
  EXPECT_STREQ(gtk_window_get_title(dialog), "Локальный браузер");
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  EXPECT_EQ(std::string(text), local_browser::kConsentText);
  g_free(text);
  press(dialog, "Запустить");
  EXPECT_EQ(first.wait(), ok(state("ready")));
  EXPECT_EQ(PageCall(view, "return await window.__last('ready');").wait(), state("ready"));
  EXPECT_FALSE(processes_naming(profile_root.string()).empty()) << "no Chromium runs";
  // Its window appears on the display.
  bool window_shown = false;
  for (int i = 0; i < 400 && !window_shown; ++i) {
    window_shown = has_mapped_window(processes_naming(profile_root.string()));
    if (!window_shown) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(window_shown) << "no window of the local browser appeared";
  ASSERT_EQ(profiles_in(profile_root).size(), 1u);

  EXPECT_EQ(PageCall(view, "return await window.__control('take_over');").wait(), ok(nullptr));
  EXPECT_EQ(PageCall(view, "return await window.__last('taken_over');").wait(), state("taken_over"));
  EXPECT_EQ(PageCall(view, "return await window.__control('hand_back');").wait(), ok(nullptr));
  EXPECT_EQ(PageCall(view, "return await window.__last('ready');").wait(), state("ready"));
  EXPECT_EQ(PageCall(view, "return await window.__control('stop');").wait(), ok(nullptr));
  EXPECT_EQ(PageCall(view, "return await window.__last('off');").wait(), state("off"));
  EXPECT_TRUE(nothing_left(profile_root)) << "a Chromium process or profile folder remains";

  // A reload while the dialog is open: pressing "Запустить" launches nothing.
  PageCall before_reload(view, "window.__start(); return 1;");
  before_reload.wait();
  dialog = wait_for_message_dialog();
  h.reload();
  press(dialog, "Запустить");
  pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(dialog)); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(snapshot(), browser::BrowserStatus::Off);
  EXPECT_TRUE(profiles_in(profile_root).empty());

  // A stop while Chromium starts.
  PageCall starting(view, "return await window.__start();");
  dialog = wait_for_message_dialog();
  press(dialog, "Запустить");
  poll_until([&] { return snapshot() == browser::BrowserStatus::Starting; });
  EXPECT_EQ(PageCall(view, "return await window.__control('stop');").wait(), ok(nullptr));
  EXPECT_EQ(starting.wait(), page_error("tool_denied", "the local browser was stopped while it started"));
  EXPECT_TRUE(nothing_left(profile_root)) << "a Chromium process or profile folder remains";

  h.close();
  h.app.reset();
}

}  // namespace
}  // namespace orv
