/*
 * Runs the app's real window against a small HTTPS server on this machine and lets tests drive
 * both the page and the GTK dialogs. The server answers from its own thread, while window, page
 * and dialog work happens on the test's thread, which must pump the main loop for any of it to
 * progress. A harness is used in order: start() builds the app and its state, open_window() loads
 * the page, reload() may follow, and close() ends the window and then the runtime. Page scripts
 * return their results as JSON text through PageCall.
 */
#include "tests/app/support/page_harness.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>

#include "app/shell/page_cleanup.hpp"
#include "app/shell/run_app.hpp"
#include "local-providers/process/sandbox_main.hpp"
#include "platform/webview/main_thread.hpp"
#include "platform/webview/native.hpp"

namespace orv::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// An unset variable reads as an empty string, because building a std::string from a null pointer
// is undefined.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The acceptor binds while the members are initialised, so a port that is taken, or that the user
// may not bind, throws before the thread exists. Ports below 1024 often need extra rights.
ChatServer::ChatServer(std::string page)
    : page_(std::move(page)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 443)) {
  tls_.use_certificate_chain_file(env("ORV_E2E_CERT"));
  tls_.use_private_key_file(env("ORV_E2E_KEY"), asio::ssl::context::pem);
  // Connections are served one at a time, and each gets the same page whatever path it asks for. A
  // failed handshake or read drops that connection only, while a failed accept ends the thread.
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
      // Without this a reload could be answered from the cache and never reach the server.
      response.set(http::field::cache_control, "no-store");
      // The loop reads one request per connection, so the client is told not to send another on
      // it.
      response.keep_alive(false);
      response.body() = page_;
      // Must follow the body, since the content length is computed from it.
      response.prepare_payload();
      http::write(stream, response, ec);
      stream.shutdown(ec);
    }
  });
}

ChatServer::~ChatServer() {
  // Set first, so the thread sees it when the shutdown below wakes its blocking accept. The join
  // comes last because the thread uses this object's members.
  stopping_ = true;
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  beast::error_code ec;
  acceptor_.close(ec);
  thread_.join();
}

GtkWindow* wait_for_message_dialog() {
  return wait_for_toplevel([](gpointer widget) { return GTK_IS_MESSAGE_DIALOG(widget); });
}

GtkWindow* wait_for_folder_picker() {
  return wait_for_toplevel([](gpointer widget) { return GTK_IS_FILE_CHOOSER_DIALOG(widget); });
}

void pick_folder(GtkWindow* chooser, const std::filesystem::path& folder) {
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str()));
  // The chooser changes folder asynchronously. Answering before it reports the new path could
  // accept the previous one.
  pump_until([&] {
    gchar* current = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    const bool there = current && folder == current;
    g_free(current);
    return there;
  });
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
}

// Tries the responses -12 to 7 and clicks the first button whose label matches exactly, so the
// dialog answers as it would to a user. No match is recorded as a test failure.
void press(GtkWindow* dialog, const char* label) {
  // GTK's own responses are negative; the dialogs' buttons count from 0.
  for (int response = -12; response < 8; ++response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button && std::string_view(gtk_button_get_label(GTK_BUTTON(button))) == label) {
      gtk_button_clicked(GTK_BUTTON(button));
      return;
    }
  }
  ADD_FAILURE() << "no button " << label;
}

// The text is run as the body of an async function, so it needs its own return to yield a value.
// The callback writes through a raw pointer into text_, so the PageCall has to stay alive until
// the result has arrived; wait() sees to that.
PageCall::PageCall(WebKitWebView* view, const std::string& body) {
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<std::optional<std::string>*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // A script that throws is stored as "error: ..." text. That is not JSON, so wait() fails
        // the test and prints the message.
        if (!value) {
          *out = std::string("error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
          return;
        }
        // A value without a JSON form, such as undefined, gives no text and is stored as null.
        char* s = jsc_value_to_json(value, 0);
        *out = s ? s : "null";
        g_free(s);
        g_object_unref(value);
      },
      text_.get());
}

boost::json::value PageCall::wait() {
  // The callback is delivered by the main loop, so the wait has to pump it; plain blocking would
  // never end.
  pump_until([&] { return text_->has_value(); });
  boost::system::error_code ec;
  auto parsed = boost::json::parse(**text_, ec);
  EXPECT_FALSE(ec) << **text_;
  return parsed;
}

// Polls about every 10 ms for up to 60 seconds. The expression must give a real boolean: a truthy
// 1 or an object ends the wait with false at once.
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

// Wraps a value in the success shape, for example 7 as {"ok":true,"v":7}; page_error builds the
// matching failure shape.
boost::json::value ok(boost::json::value v) { return boost::json::object{{"ok", true}, {"v", std::move(v)}}; }

boost::json::value page_error(std::string_view kind, std::string_view message) {
  return boost::json::object{{"ok", false}, {"e", boost::json::object{{"kind", kind}, {"message", message}}}};
}

// A failed ASSERT returns from this method only and leaves the later members unset, so
// open_window() must not follow a failed start.
void PageHarness::start() {
  ASSERT_FALSE(env("ORV_E2E_CA").empty()) << "run through run_e2e.sh";
  chat_host = env("ORV_E2E_CHAT_HOST");
  auto ctx = shell::build_context();
  ASSERT_TRUE(ctx.has_value());
  context = std::make_shared<shell::AppContext>(std::move(*ctx));
  webview::AppOptions options = shell::framework_options(*context);
  options.ephemeral = true;
  auto made = webview::App::create(options);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  app = std::move(*made);
  {
    GError* error = nullptr;
    GTlsCertificate* leaf = g_tls_certificate_new_from_file(env("ORV_E2E_CERT").c_str(), &error);
    ASSERT_NE(leaf, nullptr);
    // The server's certificate is accepted for this one host, and that has to be in place before
    // open_window() makes the first request.
    webkit_web_context_allow_tls_certificate_for_host(webview::native_context(*app), leaf, chat_host.c_str());
    g_object_unref(leaf);
  }
  ASSERT_TRUE(shell::install_handlers(*app, runtime, context).has_value());
  state = std::make_shared<shell::ShellState>();
  state->chat_origin = shell::chat_site_address();
  dialogs = std::make_shared<dialogs::GtkDialogs>(*app);
  // One object serves as both the dialogs and the folder picker.
  state->dialogs = dialogs;
  state->folder_picker = dialogs;
  state->main_thread = std::make_shared<webview::GtkMainThread>();
}

void PageHarness::open_window() {
  // Handed over before the window exists, so the state is in place when the first page starts to
  // load.
  app->manage<shell::ShellState>(state);
  webview::WindowOptions w;
  w.label = "main";
  w.url = "https://" + chat_host + "/";
  w.on_page_load = [this](const webview::PageLoadEvent& e) {
    // The clean-up runs at the start of each load, the very first one included, so the page
    // counter has already moved once when a test begins.
    if (e.stage == webview::PageLoadEvent::Stage::Started) shell::page_load_cleanup(*state);
    if (e.stage == webview::PageLoadEvent::Stage::Finished) finished = true;
  };
  auto made = app->create_window(std::move(w));
  ASSERT_TRUE(made.has_value());
  window = *made;
  pump_until([&] { return finished; });
  view = webview::native_webview(window->webview());
  main_window = webview::native_window(*window);
}

void PageHarness::reload() {
  // Cleared before the reload; the value left from the last load would end the wait at once.
  finished = false;
  webkit_web_view_reload(view);
  pump_until([&] { return finished; });
}

void PageHarness::close() {
  window->close();
  // Closing finishes in the main loop. The pointer is cleared and the runtime stopped only after
  // the app has let go of the window.
  pump_until([&] { return app->window("main") == nullptr; });
  window = nullptr;
  runtime.shutdown();
}

int sandbox_test_main(int argc, char** argv) {
  int code = 0;
  // The callback's result type has no room for an exit code, so the test result leaves through the
  // captured variable. A nonzero value from sandbox_main takes precedence over it. argc is
  // captured by reference because InitGoogleTest removes its own flags from the arguments.
  const int role = process::sandbox_main(argc, argv, [&]() -> Result<void> {
    ::testing::InitGoogleTest(&argc, argv);
    code = RUN_ALL_TESTS();
    return {};
  });
  return role != 0 ? role : code;
}

}  // namespace orv::e2e
