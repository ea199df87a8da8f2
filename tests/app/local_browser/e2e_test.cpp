// End to end: the chat page in a real WebKitGTK webview starts the local
// browser through the real consent dialog, pressing its buttons the way a
// person would; a real Chromium opens its window under Xvfb, the state
// channel follows it through take over, hand back and stop, and afterwards no
// process of that Chromium and no profile folder remain. Run by
// tests/app/shell/run_e2e.sh in a private network namespace where the chat
// host is this process's own HTTPS server.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include <dirent.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/commands/dispatch.hpp"
#include "app/local_browser/local_browser.hpp"
#include "app/shell/context.hpp"
#include "app/shell/run_app.hpp"
#include "app/shell/setup_app.hpp"
#include "app/shell/shell_state.hpp"
#include "local-providers/cdp/browser/local_browser.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "platform/dialogs/gtk_dialogs.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/main_thread.hpp"
#include "platform/webview/native.hpp"

// Whether a mapped top-level X window belongs to one of `pids` (x_windows.cpp).
bool has_mapped_window(const std::vector<pid_t>& pids);

namespace orv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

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
  while (!done()) g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
}

GtkWindow* wait_for_message_dialog() {
  GtkWindow* found = nullptr;
  pump_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
    }
    g_list_free(all);
    return found != nullptr;
  });
  return found;
}

void press(GtkWindow* dialog, const char* label) {
  for (int response = -12; response < 8; ++response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button && std::string_view(gtk_button_get_label(GTK_BUTTON(button))) == label) {
      gtk_button_clicked(GTK_BUTTON(button));
      return;
    }
  }
  ADD_FAILURE() << "no button " << label;
}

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
            *out = std::string("\"error: ") + (error ? error->message : "?") + "\"";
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
  std::shared_ptr<std::optional<std::string>> text_ = std::make_shared<std::optional<std::string>>();
};

boost::json::value ok(boost::json::value v) { return boost::json::object{{"ok", true}, {"v", std::move(v)}}; }
boost::json::value page_error(std::string_view kind, std::string_view message) {
  return boost::json::object{{"ok", false}, {"e", boost::json::object{{"kind", kind}, {"message", message}}}};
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
    std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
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
  ASSERT_FALSE(env("ORV_E2E_CA").empty()) << "run through run_e2e.sh";
  const std::string chat_host = env("ORV_E2E_CHAT_HOST");
  // The profile folders go to a temporary folder of this test only.
  const fs::path temp = fs::path(env("HOME")) / "tmp";
  fs::create_directories(temp);
  ::setenv("TMPDIR", temp.c_str(), 1);
  ::setenv("ORVESTA_DESKTOP_TEST_CHROME_ARGS",
           "--disable-background-networking --disable-component-update --disable-gpu --no-first-run", 1);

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
  auto shell_state = std::make_shared<shell::ShellState>();
  shell_state->chat_origin = shell::chat_site_address();
  shell_state->dialogs = std::make_shared<dialogs::GtkDialogs>(*app);
  shell_state->main_thread = std::make_shared<webview::GtkMainThread>();
  shell_state->local_browser_handle = std::make_shared<browser::LocalBrowser>(cdp::make_host_resolver(runtime));
  auto settings = local_browser::settings_from_process();
  ASSERT_TRUE(settings.has_value()) << settings.error();
  settings->runtime = &runtime;
  settings->start.shutdown.own_exit = 200ms;
  if (!cdp::find_chrome(settings->start.launch.search)) GTEST_SKIP() << "no Chromium on this machine";
  const fs::path profile_root = settings->start.launch.profile_root;
  shell_state->local_browser_settings = std::make_shared<const local_browser::BrowserSettings>(std::move(*settings));
  app->manage<shell::ShellState>(shell_state);
  auto snapshot = [&] { return browser::browser_state_snapshot(*shell_state->local_browser_handle).state; };

  bool finished = false;
  webview::WindowOptions w;
  w.label = "main";
  w.url = "https://" + chat_host + "/";
  w.on_page_load = [&](const webview::PageLoadEvent& e) {
    if (e.stage == webview::PageLoadEvent::Stage::Started) shell::page_load_cleanup(*shell_state);
    if (e.stage == webview::PageLoadEvent::Stage::Finished) finished = true;
  };
  auto window = app->create_window(std::move(w));
  ASSERT_TRUE(window.has_value());
  pump_until([&] { return finished; });
  WebKitWebView* view = webview::native_webview((*window)->webview());
  GtkWindow* main_window = webview::native_window(**window);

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
  finished = false;
  webkit_web_view_reload(view);
  pump_until([&] { return finished; });
  press(dialog, "Запустить");
  pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(dialog)); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(snapshot(), browser::BrowserStatus::Off);
  EXPECT_TRUE(profiles_in(profile_root).empty());

  // A stop while Chromium starts.
  PageCall starting(view, "return await window.__start();");
  dialog = wait_for_message_dialog();
  press(dialog, "Запустить");
  pump_until([&] { return snapshot() == browser::BrowserStatus::Starting; });
  EXPECT_EQ(PageCall(view, "return await window.__control('stop');").wait(), ok(nullptr));
  EXPECT_EQ(starting.wait(), page_error("tool_denied", "the local browser was stopped while it started"));
  EXPECT_TRUE(nothing_left(profile_root)) << "a Chromium process or profile folder remains";

  (*window)->close();
  pump_until([&] { return app->window("main") == nullptr; });
  runtime.shutdown();
  app.reset();
}

}  // namespace
}  // namespace orv
