// End to end: the chat page in a real WebKitGTK webview opens terminals in a
// folder the test picks in the real GTK picker, types into them, resizes and
// closes them, runs a command from an answer through the real confirmation
// dialog, and reloads. The test program is its own sandbox launcher, so each
// shell runs confined on a real pty as in the app. Run by
// tests/app/shell/run_e2e.sh in a private network namespace where the chat
// host is this process's own HTTPS server.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

#include "app/shell/page_cleanup.hpp"
#include "app/shell/shell_state.hpp"
#include "local-providers/workspace/paths.hpp"
#include "tests/app/support/page_harness.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace e2e;

// Each open or run gets a channel under a key of the page's choosing; the
// page joins the bytes of its output events before decoding them.
const char* kChatPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>chat</title></head><body><script>
window.__out = {};
function settle(p) { return p.then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, e: e }; }); }
function channel(key) {
  var record = window.__out[key] = { bytes: [], exits: 0, other: [] };
  return new window.__ORVESTA__.Channel(function (m) {
    var e = typeof m === 'string' ? JSON.parse(m) : m;
    if (e.kind === 'output') { var s = atob(e.data); for (var i = 0; i < s.length; i++) record.bytes.push(s.charCodeAt(i)); }
    else if (e.kind === 'exit') record.exits++;
    else record.other.push(m);
  });
}
window.__open = function (key) { return settle(window.__ORVESTA__.invoke('terminal_open', { rows: 24, cols: 80, output: channel(key) })); };
window.__run = function (key, of, command) {
  return settle(window.__ORVESTA__.invoke('terminal_run', { of: of, command: command, rows: 24, cols: 80, output: channel(key) }));
};
window.__text = function (key) { return new TextDecoder().decode(new Uint8Array(window.__out[key].bytes)); };
window.__has = function (key, text) { return window.__text(key).indexOf(text) >= 0; };
window.__call = function (name, args) { return settle(window.__ORVESTA__.invoke(name, args)); };
</script></body></html>)HTML";

// The person picks `folder` in the real picker that the page's open showed.
void pick(GtkWindow* main_window, const fs::path& folder) {
  GtkWindow* chooser = wait_for_folder_picker();
  EXPECT_STREQ(gtk_window_get_title(chooser), "Папка для терминала");
  EXPECT_EQ(gtk_window_get_transient_for(chooser), main_window);
  pick_folder(chooser, folder);
}

TEST(TerminalPage, OpensTypesResizesRunsAndReloads) {
  const fs::path folder = fs::path(env("HOME")) / "проект";
  fs::create_directories(folder);
  std::ofstream(folder / "marker-файл.txt") << "x";

  PageHarness h(kChatPage);
  ASSERT_NO_FATAL_FAILURE(h.start());
  auto& state = h.state;
  ASSERT_NO_FATAL_FAILURE(h.open_window());
  WebKitWebView* view = h.view;
  GtkWindow* main_window = h.main_window;
  const fs::path root = *canonical_path(folder);

  // A terminal in the picked folder; `ls` there lists its file.
  PageCall open(view, "return await window.__open('a');");
  pick(main_window, folder);
  EXPECT_EQ(open.wait(), ok(boost::json::object{{"id", 1}, {"folder", root.string()}}));
  EXPECT_EQ(PageCall(view, "return await window.__call('terminal_write', { id: 1, data: 'ls\\n' });").wait(), ok(nullptr));
  EXPECT_TRUE(wait_in_page(view, "window.__has('a', 'marker-файл.txt')"))
      << PageCall(view, "return [window.__text('a'), window.__out['a'].exits];").wait();

  // The new size reaches the shell.
  EXPECT_EQ(PageCall(view, "return await window.__call('terminal_resize', { id: 1, rows: 30, cols: 100 });").wait(), ok(nullptr));
  EXPECT_EQ(PageCall(view, "return await window.__call('terminal_resize', { id: 1, rows: 30, cols: 1001 });").wait(),
            page_error("invalid_request", "the terminal size is out of range"));
  EXPECT_EQ(PageCall(view, "return await window.__call('terminal_write', { id: 1, data: 'stty size\\n' });").wait(), ok(nullptr));
  EXPECT_TRUE(wait_in_page(view, "window.__has('a', '30 100')"));

  // A command from an answer runs in terminal 1's folder once the person
  // presses "Применить" in the real dialog.
  PageCall run(view, "return await window.__run('b', 1, 'pwd; echo run-$((6*7))');");
  GtkWindow* dialog = wait_for_message_dialog();
  EXPECT_EQ(gtk_window_get_transient_for(dialog), main_window);
  EXPECT_STREQ(gtk_window_get_title(dialog), "Выполнить команду из ответа?");
  {
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    const std::string shown(text);
    g_free(text);
    EXPECT_TRUE(shown.starts_with("Папка: " + root.string() + "\n")) << shown;
    EXPECT_TRUE(shown.ends_with("\n\nКоманда:\npwd; echo run-$((6*7))")) << shown;
  }
  press(dialog, "Применить");
  EXPECT_EQ(run.wait(), ok(2));
  EXPECT_TRUE(wait_in_page(view, "window.__has('b', 'run-42')"));
  EXPECT_TRUE(wait_in_page(view, "window.__out['b'].exits > 0"));
  EXPECT_EQ(PageCall(view, "return window.__out['b'].exits;").wait(), 1);
  EXPECT_EQ(PageCall(view, "return window.__text('b').indexOf(" + boost::json::serialize(boost::json::value(root.string())) +
                               ") >= 0;")
                .wait(),
            true);

  // Declined: null, and nothing more is open.
  PageCall declined(view, "return await window.__run('c', 1, 'touch nope');");
  press(wait_for_message_dialog(), "Отклонить");
  EXPECT_EQ(declined.wait(), ok(nullptr));
  EXPECT_EQ(state->terminals->size(), 2u);
  EXPECT_FALSE(fs::exists(folder / "nope"));

  // Closing ends the shell (its channel hears the exit) and is idempotent.
  EXPECT_EQ(PageCall(view, "return await window.__call('terminal_close', { id: 1 });").wait(), ok(nullptr));
  EXPECT_EQ(PageCall(view, "return await window.__call('terminal_close', { id: 1 });").wait(), ok(nullptr));
  EXPECT_TRUE(wait_in_page(view, "window.__out['a'].exits > 0"));
  EXPECT_EQ(PageCall(view, "return window.__out['a'].exits;").wait(), 1);
  EXPECT_EQ(PageCall(view, "return await window.__call('terminal_write', { id: 1, data: 'ls\\n' });").wait(),
            page_error("invalid_request", "no such terminal"));

  // One more, then a reload: every terminal is closed, the ids go on.
  PageCall third(view, "return await window.__open('d');");
  pick(main_window, folder);
  EXPECT_EQ(third.wait(), ok(boost::json::object{{"id", 3}, {"folder", root.string()}}));
  h.reload();
  EXPECT_EQ(state->terminals->size(), 0u);
  EXPECT_EQ(PageCall(view, "return await window.__call('terminal_write', { id: 3, data: 'ls\\n' });").wait(),
            page_error("invalid_request", "no such terminal"));
  PageCall after(view, "return await window.__open('e');");
  pick(main_window, folder);
  EXPECT_EQ(after.wait(), ok(boost::json::object{{"id", 4}, {"folder", root.string()}}));

  h.close();
  shell::exit_cleanup(*state);
  h.app.reset();
}

}  // namespace
}  // namespace orv

// The program is also the sandbox launcher each shell is started through;
// otherwise it runs the tests.
int main(int argc, char** argv) { return orv::e2e::sandbox_test_main(argc, argv); }
