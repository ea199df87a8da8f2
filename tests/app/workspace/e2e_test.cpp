// End to end: the chat page in a real WebKitGTK webview opens a folder that
// the test chooses in the real GTK folder picker, views it (listing with git
// letters, preview, search, diff, and a reveal in a fake file manager on the
// private session bus), then grants it to the assistant through the real
// grant dialog, pressing its buttons the way a person would. The test
// program is its own sandbox launcher, so git runs confined as in the app. Run by tests/app/shell/run_e2e.sh in a private network
// namespace where the chat host is this process's own HTTPS server.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>

#include "app/workspace/agent/call.hpp"
#include "app/shell/shell_state.hpp"
#include "local-providers/workspace/paths.hpp"
#include "platform/opener/opener.hpp"
#include "tests/app/support/page_harness.hpp"

namespace orv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace e2e;

// The page opens a folder, grants it read-only with an events channel, and
// then asks for a second grant while the first dialog is open.
const char* kChatPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>chat</title></head><body><script>
window.__events = [];
function settle(p) { return p.then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, e: e }; }); }
window.__open = function () { return settle(window.__ORVESTA__.invoke('workspace_open', {})); };
window.__grant = function (id, mode) {
  var channel = new window.__ORVESTA__.Channel(function (m) { window.__events.push(m); });
  return settle(window.__ORVESTA__.invoke('workspace_agent_grant', { id: id, mode: mode, events: channel }));
};
window.__revoke = function (id) { return settle(window.__ORVESTA__.invoke('workspace_agent_revoke', { id: id })); };
window.__close = function (id) { return settle(window.__ORVESTA__.invoke('workspace_close', { id: id })); };
window.__call = function (name, args) { return settle(window.__ORVESTA__.invoke(name, args)); };
</script></body></html>)HTML";

// org.freedesktop.FileManager1 on the test's own session bus: records the
// items each ShowItems call names.
class FakeFileManager {
 public:
  FakeFileManager() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(bus_, nullptr) << (error ? error->message : "");
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeFileManager*>(data);
          if (std::string_view(method) == "ShowItems") {
            GVariantIter* iter = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(parameters, "(as&s)", &iter, &startup);
            const gchar* uri = nullptr;
            while (g_variant_iter_loop(iter, "&s", &uri)) self->shown.emplace_back(uri);
            g_variant_iter_free(iter);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeFileManager*>(data)->owned = true; },
        nullptr, this, nullptr);
  }
  ~FakeFileManager() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_object_unref(bus_);
  }
  std::vector<std::string> shown;
  bool owned = false;

 private:
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
};

std::string run(const fs::path& dir, const std::string& command) {
  const std::string full = "cd '" + dir.string() +
                           "' && env GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=t "
                           "GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t sh -c '" +
                           command + "' >/dev/null 2>&1";
  return std::system(full.c_str()) == 0 ? "" : "failed: " + command;
}

TEST(WorkspacePage, OpensAPickedFolderAndGrantsItThroughTheDialog) {
  const fs::path folder = fs::path(env("HOME")) / "Проект <span size=\"1\">x";
  fs::create_directories(folder);
  // A repository with a change, a new file and a secret.
  ASSERT_EQ(run(folder, "git init -q -b main . && printf \"one\\n\" > a.txt && git add a.txt && git commit -qm c"), "");
  ASSERT_EQ(run(folder, "printf \"one\\ntwo hello\\n\" > a.txt && mkdir -p src && printf \"hello\\n\" > src/new.js && "
                        "printf \"K=1\\n\" > .env"),
            "");
  FakeFileManager file_manager;

  PageHarness h(kChatPage);
  ASSERT_NO_FATAL_FAILURE(h.start());
  auto& state = h.state;
  auto& runtime = h.runtime;
  {
    // A loaded machine may take long to start the sandbox; the bound is not
    // what this test measures.
    workspace::GitRunnerOptions git;
    git.bound = std::chrono::seconds(30);
    state->git = std::make_shared<const workspace::GitRunnerOptions>(std::move(git));
  }
  state->opener = std::make_shared<const opener::OpenerService>(opener::make_desktop_opener(), state->main_thread);
  ASSERT_NO_FATAL_FAILURE(h.open_window());
  WebKitWebView* view = h.view;
  GtkWindow* main_window = h.main_window;

  // The page asks for a folder; the real picker opens, parented to `main`.
  PageCall open(view, "return await window.__open();");
  GtkWindow* chooser = wait_for_folder_picker();
  EXPECT_STREQ(gtk_window_get_title(chooser), "Папка для файлов и терминала");
  EXPECT_EQ(gtk_window_get_transient_for(chooser), main_window);
  // The person opens the folder and presses the accept button.
  ASSERT_NO_FATAL_FAILURE(pick_folder(chooser, folder));
  const fs::path root = *canonical_path(folder);
  EXPECT_EQ(open.wait(), ok(boost::json::object{{"id", 1}, {"name", "Проект <span size=\"1\">x"}, {"folder", root.string()}}));

  // The page's views of the folder.
  auto entry = [](std::string name, std::string path, std::string kind, boost::json::value size, boost::json::value git,
                  bool sensitive) {
    return boost::json::object{{"name", name}, {"path", path}, {"kind", kind}, {"link", false},
                               {"size_bytes", size}, {"git", git}, {"sensitive", sensitive}};
  };
  EXPECT_EQ(PageCall(view, "return await window.__call('workspace_list', { id: 1, path: '' });").wait(),
            ok(boost::json::object{{"path", ""},
                                   {"entries", boost::json::array{entry("src", "src", "dir", nullptr, "?", false),
                                                                  entry(".env", ".env", "file", 4, "?", true),
                                                                  entry("a.txt", "a.txt", "file", 14, "M", false)}},
                                   {"truncated", false}}));
  EXPECT_EQ(PageCall(view, "return await window.__call('workspace_read', { id: 1, path: 'a.txt' });").wait(),
            ok(boost::json::object{{"path", "a.txt"}, {"size_bytes", 14}, {"kind", "text"},
                                   {"content", "one\ntwo hello\n"}, {"truncated", false}}));
  EXPECT_EQ(PageCall(view, "return await window.__call('workspace_read', { id: 1, path: '.env' });").wait(),
            ok(boost::json::object{{"path", ".env"}, {"size_bytes", 4}, {"kind", "sensitive"}, {"content", nullptr},
                                   {"truncated", false}}));
  EXPECT_EQ(PageCall(view, "return await window.__call('workspace_search', { id: 1, query: 'HELLO', mode: 'text' });").wait(),
            ok(boost::json::object{{"hits", boost::json::array{boost::json::object{{"path", "a.txt"}, {"line", 2}, {"text", "two hello"}},
                                                               boost::json::object{{"path", "src/new.js"}, {"line", 1}, {"text", "hello"}}}},
                                   {"truncated", false}}));
  EXPECT_EQ(PageCall(view, "return await window.__call('workspace_search', { id: 1, query: 'new', mode: 'files' });").wait(),
            ok(boost::json::object{{"hits", boost::json::array{boost::json::object{{"path", "src/new.js"}, {"line", nullptr}, {"text", nullptr}}}},
                                   {"truncated", false}}));
  {
    auto diff = PageCall(view, "return await window.__call('workspace_diff', { id: 1, path: 'a.txt' });").wait();
    ASSERT_TRUE(diff.as_object().at("ok").as_bool()) << diff;
    const auto& v = diff.as_object().at("v").as_object();
    EXPECT_EQ(v.at("git"), true);
    EXPECT_EQ(v.at("changes"), (boost::json::array{boost::json::object{{"path", "a.txt"}, {"mark", "M"}, {"sensitive", false}},
                                                   boost::json::object{{"path", ".env"}, {"mark", "?"}, {"sensitive", true}},
                                                   boost::json::object{{"path", "src/"}, {"mark", "?"}, {"sensitive", false}}}));
    const std::string text(v.at("file").as_object().at("diff").as_string());
    EXPECT_TRUE(text.starts_with("diff --git a/a.txt b/a.txt\n")) << text;
    EXPECT_NE(text.find("\n one\n+two hello\n"), std::string::npos) << text;
  }
  EXPECT_EQ(PageCall(view, "return await window.__call('workspace_diff', { id: 1, path: '.env' });").wait(),
            page_error("invalid_request", "the changes of a secret file are not shown"));
  EXPECT_EQ(PageCall(view, "return await window.__call('workspace_list', { id: 9, path: '' });").wait(),
            page_error("invalid_request", "no such folder is open"));
  pump_until([&] { return file_manager.owned; });
  EXPECT_EQ(PageCall(view, "return await window.__call('workspace_reveal', { id: 1, path: 'src/new.js' });").wait(), ok(nullptr));
  ASSERT_EQ(file_manager.shown.size(), 1u);
  gchar* shown_path = g_filename_from_uri(file_manager.shown[0].c_str(), nullptr, nullptr);
  ASSERT_NE(shown_path, nullptr);
  EXPECT_EQ(fs::path(shown_path), root / "src/new.js");
  g_free(shown_path);

  // The page asks to grant it; the real dialog shows the path as plain text.
  PageCall grant(view, "return await window.__grant(1, 'read_only');");
  GtkWindow* dialog = wait_for_message_dialog();
  EXPECT_EQ(gtk_window_get_transient_for(dialog), main_window);
  EXPECT_STREQ(gtk_window_get_title(dialog), "Открыть папку ассистенту?");
  gchar* text = nullptr;
  gboolean markup = TRUE;
  g_object_get(dialog, "text", &text, "use-markup", &markup, nullptr);
  EXPECT_FALSE(markup);
  EXPECT_TRUE(std::string(text).starts_with("Папка: " + root.string() + "\nРежим: только чтение.")) << text;
  g_free(text);
  // A second request while the dialog is open is refused.
  PageCall second(view, "return await window.__grant(1, 'ask');");
  EXPECT_EQ(second.wait(), page_error("unavailable", "the person is already being asked to open a folder"));
  // The person presses "Разрешить".
  GtkWidget* allow = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1);
  ASSERT_NE(allow, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(allow)), "Разрешить");
  gtk_button_clicked(GTK_BUTTON(allow));
  const boost::json::object granted{
      {"grants", boost::json::array{boost::json::object{{"workspace", 1}, {"name", "Проект <span size=\"1\">x"}, {"mode", "read_only"}}}},
      {"acting", nullptr}};
  EXPECT_EQ(grant.wait(), ok(granted));
  EXPECT_EQ(PageCall(view, "while (!window.__events.length) await new Promise(r => setTimeout(r, 10)); return window.__events;").wait(),
            (boost::json::array{granted}));

  // Revoking answers the empty state, and the channel hears of it.
  const boost::json::object empty{{"grants", boost::json::array{}}, {"acting", nullptr}};
  EXPECT_EQ(PageCall(view, "return await window.__revoke(1);").wait(), ok(empty));
  EXPECT_EQ(PageCall(view, "while (window.__events.length < 2) await new Promise(r => setTimeout(r, 10)); return window.__events[1];").wait(),
            empty);

  // Granted with approval, the assistant's write asks through the real
  // dialog, which shows exactly what will be written; "Применить" applies it.
  PageCall regrant(view, "return await window.__grant(1, 'ask');");
  dialog = wait_for_message_dialog();
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1)));
  ASSERT_TRUE(regrant.wait().as_object().at("ok").as_bool());
  pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(dialog)); });
  auto active = state->workspace->active_grant(1);
  ASSERT_TRUE(active.has_value());
  auto host = std::make_shared<workspace::AgentHost>();
  host->prompt = std::make_shared<workspace::DialogPrompt>(h.dialogs);
  std::atomic<bool> write_done{false};
  Result<workspace::AgentResult> written = std::unexpected(command_error(EngineErrorKind::Protocol, "not run"));
  (void)runtime.spawn([&]() -> asio::awaitable<void> {
    relay::AgentCall call{relay::WriteInput{std::nullopt, "src/added.txt", "first line\nsecond\n", std::nullopt}};
    written = co_await workspace::run_agent_call(*active, host, std::move(call));
    write_done = true;
  });
  GtkWindow* ask = wait_for_message_dialog();
  EXPECT_EQ(gtk_window_get_transient_for(ask), main_window);
  EXPECT_STREQ(gtk_window_get_title(ask), "Создать файл?");
  g_object_get(ask, "text", &text, "use-markup", &markup, nullptr);
  EXPECT_FALSE(markup);
  EXPECT_EQ(std::string(text), "Папка: " + root.string() +
                                   "\nАссистент создаст файл src/added.txt (18 байт, строк: 2).\n\nСодержимое:\n"
                                   "first line\nsecond\n");
  g_free(text);
  EXPECT_FALSE(fs::exists(root / "src/added.txt"));
  GtkWidget* apply = gtk_dialog_get_widget_for_response(GTK_DIALOG(ask), 1);
  ASSERT_NE(apply, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(apply)), "Применить");
  gtk_button_clicked(GTK_BUTTON(apply));
  pump_until([&] { return write_done.load(); });
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_TRUE(std::get<workspace::Written>(*written).created);
  EXPECT_TRUE(fs::exists(root / "src/added.txt"));

  // A reload closes the folder: granting it now finds no such folder.
  h.reload();
  EXPECT_EQ(PageCall(view, "return await window.__grant(1, 'ask');").wait(), page_error("invalid_request", "no such folder is open"));
  EXPECT_EQ(state->workspace->open_count(), 0u);

  h.close();
  h.app.reset();
}

}  // namespace
}  // namespace orv

// The program is also the sandbox launcher and runner that git is started
// through; otherwise it runs the tests.
int main(int argc, char** argv) { return orv::e2e::sandbox_test_main(argc, argv); }
