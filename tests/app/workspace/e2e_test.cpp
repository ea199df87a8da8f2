// End to end: the chat page in a real WebKitGTK webview opens a folder that
// the test chooses in the real GTK folder picker, views it (listing with git
// letters, preview, search, diff, and a reveal in a fake file manager on the
// private session bus), then grants it to the assistant through the real
// grant dialog, pressing its buttons the way a person would. The test
// program is its own sandbox launcher, so git runs confined as in the app. Run by tests/app/shell/run_e2e.sh in a private network
// namespace where the chat host is this process's own HTTPS server.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include <gtk/gtk.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/commands/dispatch.hpp"
#include "app/workspace/agent/call.hpp"
#include "app/shell/context.hpp"
#include "app/shell/run_app.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/shell_state.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "local-providers/process/sandbox_main.hpp"
#include "local-providers/workspace/paths.hpp"
#include "platform/opener/opener.hpp"
#include "platform/webview/main_thread.hpp"
#include "platform/dialogs/gtk_dialogs.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/native.hpp"

namespace orv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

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

class ChatServer {
 public:
  ChatServer() {
    tls_.use_certificate_chain_file(env("ORV_E2E_CERT"));
    tls_.use_private_key_file(env("ORV_E2E_KEY"), asio::ssl::context::pem);
    thread_ = std::thread([this] {
      for (;;) {
        beast::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        beast::ssl_stream<tcp::socket> stream(std::move(socket), tls_);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) continue;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(stream, buffer, request, ec);
        if (ec) continue;
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "text/html; charset=utf-8");
        response.set(http::field::cache_control, "no-store");
        response.keep_alive(false);
        response.body() = kChatPage;
        response.prepare_payload();
        http::write(stream, response, ec);
        stream.shutdown(ec);
      }
    });
  }
  ~ChatServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    beast::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }

 private:
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 443)};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

template <class F>
void pump_until(F done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

template <class Check>
GtkWindow* wait_for_toplevel(Check is_type) {
  GtkWindow* found = nullptr;
  pump_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (is_type(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
    }
    g_list_free(all);
    return found != nullptr;
  });
  return found;
}

// Starts `body` (an async function body) in the page; `wait` gives its JSON.
class PageCall {
 public:
  PageCall(WebKitWebView* view, const std::string& body) {
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<std::optional<std::string>*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            *out = std::string("error: ") + (error ? error->message : "?");
            if (error) g_error_free(error);
            return;
          }
          char* s = jsc_value_to_json(value, 0);
          *out = s ? s : "null";
          g_free(s);
          g_object_unref(value);
        },
        text_.get());
  }
  boost::json::value wait() {
    pump_until([&] { return text_->has_value(); });
    boost::system::error_code ec;
    auto parsed = boost::json::parse(**text_, ec);
    EXPECT_FALSE(ec) << **text_;
    return parsed;
  }

 private:
  // Heap-held: the callback may come after a failed test left this scope.
  std::shared_ptr<std::optional<std::string>> text_ = std::make_shared<std::optional<std::string>>();
};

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

boost::json::value ok(boost::json::value v) { return boost::json::object{{"ok", true}, {"v", std::move(v)}}; }
boost::json::value page_error(std::string_view kind, std::string_view message) {
  return boost::json::object{{"ok", false}, {"e", boost::json::object{{"kind", kind}, {"message", message}}}};
}

TEST(WorkspacePage, OpensAPickedFolderAndGrantsItThroughTheDialog) {
  ASSERT_FALSE(env("ORV_E2E_CA").empty()) << "run through run_e2e.sh";
  const std::string chat_host = env("ORV_E2E_CHAT_HOST");
  const fs::path folder = fs::path(env("HOME")) / "Проект <span size=\"1\">x";
  fs::create_directories(folder);
  // A repository with a change, a new file and a secret.
  ASSERT_EQ(run(folder, "git init -q -b main . && printf \"one\\n\" > a.txt && git add a.txt && git commit -qm c"), "");
  ASSERT_EQ(run(folder, "printf \"one\\ntwo hello\\n\" > a.txt && mkdir -p src && printf \"hello\\n\" > src/new.js && "
                        "printf \"K=1\\n\" > .env"),
            "");
  FakeFileManager file_manager;

  ChatServer server;
  auto ctx = shell::build_context();
  ASSERT_TRUE(ctx.has_value());
  auto context = std::make_shared<shell::AppContext>(std::move(*ctx));
  webview::AppOptions options = shell::framework_options(*context);
  options.ephemeral = true;
  auto made = webview::App::create(options);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  std::unique_ptr<webview::App> app = std::move(*made);
  rt::Runtime runtime;
  {
    GError* error = nullptr;
    GTlsCertificate* leaf = g_tls_certificate_new_from_file(env("ORV_E2E_CERT").c_str(), &error);
    ASSERT_NE(leaf, nullptr);
    webkit_web_context_allow_tls_certificate_for_host(webview::native_context(*app), leaf, chat_host.c_str());
    g_object_unref(leaf);
  }
  ASSERT_TRUE(shell::install_handlers(*app, runtime, context).has_value());
  auto state = std::make_shared<shell::ShellState>();
  state->chat_origin = shell::chat_site_address();
  auto native = std::make_shared<dialogs::GtkDialogs>(*app);
  state->dialogs = native;
  state->folder_picker = native;
  state->main_thread = std::make_shared<webview::GtkMainThread>();
  {
    // A loaded machine may take long to start the sandbox; the bound is not
    // what this test measures.
    workspace::GitRunnerOptions git;
    git.bound = std::chrono::seconds(30);
    state->git = std::make_shared<const workspace::GitRunnerOptions>(std::move(git));
  }
  state->opener = std::make_shared<const opener::OpenerService>(opener::make_desktop_opener(), state->main_thread);
  app->manage<shell::ShellState>(state);

  bool finished = false;
  webview::WindowOptions w;
  w.label = "main";
  w.url = "https://" + chat_host + "/";
  w.on_page_load = [&](const webview::PageLoadEvent& e) {
    if (e.stage == webview::PageLoadEvent::Stage::Started) shell::page_load_cleanup(*state);
    if (e.stage == webview::PageLoadEvent::Stage::Finished) finished = true;
  };
  auto window = app->create_window(std::move(w));
  ASSERT_TRUE(window.has_value());
  pump_until([&] { return finished; });
  WebKitWebView* view = webview::native_webview((*window)->webview());
  GtkWindow* main_window = webview::native_window(**window);

  // The page asks for a folder; the real picker opens, parented to `main`.
  PageCall open(view, "return await window.__open();");
  GtkWindow* chooser = wait_for_toplevel([](gpointer widget) { return GTK_IS_FILE_CHOOSER_DIALOG(widget); });
  EXPECT_STREQ(gtk_window_get_title(chooser), "Папка для файлов и терминала");
  EXPECT_EQ(gtk_window_get_transient_for(chooser), main_window);
  // The person opens the folder and presses the accept button.
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str()));
  pump_until([&] {
    gchar* current = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    const bool there = current && folder == current;
    g_free(current);
    return there;
  });
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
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
  GtkWindow* dialog = wait_for_toplevel([](gpointer widget) { return GTK_IS_MESSAGE_DIALOG(widget); });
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
  dialog = wait_for_toplevel([](gpointer widget) { return GTK_IS_MESSAGE_DIALOG(widget); });
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1)));
  ASSERT_TRUE(regrant.wait().as_object().at("ok").as_bool());
  pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(dialog)); });
  auto active = state->workspace->active_grant(1);
  ASSERT_TRUE(active.has_value());
  auto host = std::make_shared<workspace::AgentHost>();
  host->prompt = std::make_shared<workspace::DialogPrompt>(native);
  std::atomic<bool> write_done{false};
  Result<workspace::AgentResult> written = std::unexpected(command_error(EngineErrorKind::Protocol, "not run"));
  (void)runtime.spawn([&]() -> asio::awaitable<void> {
    relay::AgentCall call{relay::WriteInput{std::nullopt, "src/added.txt", "first line\nsecond\n", std::nullopt}};
    written = co_await workspace::run_agent_call(*active, host, std::move(call));
    write_done = true;
  });
  GtkWindow* ask = wait_for_toplevel([](gpointer widget) { return GTK_IS_MESSAGE_DIALOG(widget); });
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
  finished = false;
  webkit_web_view_reload(view);
  pump_until([&] { return finished; });
  EXPECT_EQ(PageCall(view, "return await window.__grant(1, 'ask');").wait(), page_error("invalid_request", "no such folder is open"));
  EXPECT_EQ(state->workspace->open_count(), 0u);

  (*window)->close();
  pump_until([&] { return app->window("main") == nullptr; });
  runtime.shutdown();
  app.reset();
}

}  // namespace
}  // namespace orv

// The program is also the sandbox launcher and runner that git is started
// through; otherwise it runs the tests.
int main(int argc, char** argv) {
  int code = 0;
  const int role = orv::process::sandbox_main(argc, argv, [&]() -> orv::Result<void> {
    ::testing::InitGoogleTest(&argc, argv);
    code = RUN_ALL_TESTS();
    return {};
  });
  return role != 0 ? role : code;
}
