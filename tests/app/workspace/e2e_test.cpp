// End to end: the chat page in a real WebKitGTK webview opens a folder that
// the test chooses in the real GTK folder picker, then grants it to the
// assistant through the real grant dialog, pressing its buttons the way a
// person would. Run by tests/app/shell/run_e2e.sh in a private network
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
#include "app/shell/context.hpp"
#include "app/shell/run_app.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/shell_state.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "local-providers/workspace/paths.hpp"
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

boost::json::value ok(boost::json::value v) { return boost::json::object{{"ok", true}, {"v", std::move(v)}}; }
boost::json::value page_error(std::string_view kind, std::string_view message) {
  return boost::json::object{{"ok", false}, {"e", boost::json::object{{"kind", kind}, {"message", message}}}};
}

TEST(WorkspacePage, OpensAPickedFolderAndGrantsItThroughTheDialog) {
  ASSERT_FALSE(env("ORV_E2E_CA").empty()) << "run through run_e2e.sh";
  const std::string chat_host = env("ORV_E2E_CHAT_HOST");
  const fs::path folder = fs::path(env("HOME")) / "Проект <span size=\"1\">x";
  fs::create_directories(folder);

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
