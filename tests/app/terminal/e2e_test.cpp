// End to end: the chat page in a real WebKitGTK webview opens terminals in a
// folder the test picks in the real GTK picker, types into them, resizes and
// closes them, runs a command from an answer through the real confirmation
// dialog, and reloads. The test program is its own sandbox launcher, so each
// shell runs confined on a real pty as in the app. Run by
// tests/app/shell/run_e2e.sh in a private network namespace where the chat
// host is this process's own HTTPS server.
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
#include <fstream>
#include <thread>

#include "app/commands/dispatch.hpp"
#include "app/shell/context.hpp"
#include "app/shell/run_app.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/shell_state.hpp"
#include "local-providers/process/sandbox_main.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "local-providers/workspace/paths.hpp"
#include "platform/dialogs/gtk_dialogs.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/main_thread.hpp"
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

// Evaluates `expression` in the page until it is true; false when the page
// answered something else than a boolean, or after a minute.
bool wait_in_page(WebKitWebView* view, const std::string& expression) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    const boost::json::value v = PageCall(view, "return " + expression + ";").wait();
    if (!v.is_bool()) return false;
    if (v.as_bool()) return true;
    g_usleep(10000);
  }
  return false;
}

// The person picks `folder` in the real picker that the page's open showed.
void pick(GtkWindow* main_window, const fs::path& folder) {
  GtkWindow* chooser = wait_for_toplevel([](gpointer widget) { return GTK_IS_FILE_CHOOSER_DIALOG(widget); });
  EXPECT_STREQ(gtk_window_get_title(chooser), "Папка для терминала");
  EXPECT_EQ(gtk_window_get_transient_for(chooser), main_window);
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str()));
  pump_until([&] {
    gchar* current = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    const bool there = current && folder == current;
    g_free(current);
    return there;
  });
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
}

// Presses the button labelled `label` of the message dialog on screen.
void press(GtkWindow* dialog, const char* label) {
  for (int response = 0; response < 3; ++response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button && std::string_view(gtk_button_get_label(GTK_BUTTON(button))) == label) {
      gtk_button_clicked(GTK_BUTTON(button));
      return;
    }
  }
  ADD_FAILURE() << "no button " << label;
}

TEST(TerminalPage, OpensTypesResizesRunsAndReloads) {
  ASSERT_FALSE(env("ORV_E2E_CA").empty()) << "run through run_e2e.sh";
  const std::string chat_host = env("ORV_E2E_CHAT_HOST");
  const fs::path folder = fs::path(env("HOME")) / "проект";
  fs::create_directories(folder);
  std::ofstream(folder / "marker-файл.txt") << "x";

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
  GtkWindow* dialog = wait_for_toplevel([](gpointer widget) { return GTK_IS_MESSAGE_DIALOG(widget); });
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
  press(wait_for_toplevel([](gpointer widget) { return GTK_IS_MESSAGE_DIALOG(widget); }), "Отклонить");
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
  finished = false;
  webkit_web_view_reload(view);
  pump_until([&] { return finished; });
  EXPECT_EQ(state->terminals->size(), 0u);
  EXPECT_EQ(PageCall(view, "return await window.__call('terminal_write', { id: 3, data: 'ls\\n' });").wait(),
            page_error("invalid_request", "no such terminal"));
  PageCall after(view, "return await window.__open('e');");
  pick(main_window, folder);
  EXPECT_EQ(after.wait(), ok(boost::json::object{{"id", 4}, {"folder", root.string()}}));

  (*window)->close();
  pump_until([&] { return app->window("main") == nullptr; });
  runtime.shutdown();
  shell::exit_cleanup(*state);
  app.reset();
}

}  // namespace
}  // namespace orv

// The program is also the sandbox launcher each shell is started through;
// otherwise it runs the tests.
int main(int argc, char** argv) {
  int code = 0;
  const int role = orv::process::sandbox_main(argc, argv, [&]() -> orv::Result<void> {
    ::testing::InitGoogleTest(&argc, argv);
    code = RUN_ALL_TESTS();
    return {};
  });
  return role != 0 ? role : code;
}
