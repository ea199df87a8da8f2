// What the end-to-end suites share: the chat page served by this process,
// the application's own window `main` on it, calls into the page, and the
// person's hands on the real GTK dialogs and pickers. The suites run through
// tests/app/shell/run_e2e.sh, in a private network namespace where the chat
// host is this process's own HTTPS server under Xvfb.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/shell/context.hpp"
#include "app/shell/shell_state.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "platform/dialogs/gtk_dialogs.hpp"
#include "platform/webview/app.hpp"

namespace orv::e2e {

// The variable's value, or "" where it is not set.
std::string env(const char* name);

// Answers every HTTPS request on 127.0.0.1:443 with `page`, under the
// runner's certificate (ORV_E2E_CERT, ORV_E2E_KEY).
class ChatServer {
 public:
  explicit ChatServer(std::string page);
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

 private:
  std::string page_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// Runs the GTK main loop until `done` holds.
template <class F>
void pump_until(F done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// The visible top-level window for which `is_type` holds, once there is one.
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

GtkWindow* wait_for_message_dialog();
GtkWindow* wait_for_folder_picker();

// The person opens `folder` in the picker on screen and presses its accept
// button.
void pick_folder(GtkWindow* chooser, const std::filesystem::path& folder);

// Presses the button labelled `label` of the message dialog `dialog`.
void press(GtkWindow* dialog, const char* label);

// Starts `body` (an async function body) in the page; `wait` gives its JSON.
class PageCall {
 public:
  PageCall(WebKitWebView* view, const std::string& body);
  boost::json::value wait();

 private:
  // Heap-held: the callback may come after a failed test left this scope.
  std::shared_ptr<std::optional<std::string>> text_ = std::make_shared<std::optional<std::string>>();
};

// Evaluates `expression` in the page until it is true; false when the page
// answered something else than a boolean, or after a minute.
bool wait_in_page(WebKitWebView* view, const std::string& expression);

// What the page's settle() gives for a command that answered `v`, or failed
// with `kind` and `message`.
boost::json::value ok(boost::json::value v);
boost::json::value page_error(std::string_view kind, std::string_view message);

// The application's framework, handlers and shell state on the chat page.
// start() builds all but the window, so that a suite can add its feature's
// fields to `state`; open_window() then opens `main` on the chat host and
// waits for the page to load. Every step asserts: call them inside
// ASSERT_NO_FATAL_FAILURE.
class PageHarness {
  // First in, last out: the page stays served while the rest goes down.
  ChatServer server_;

 public:
  explicit PageHarness(std::string page) : server_(std::move(page)) {}

  // The context, the framework trusting the runner's certificate for the
  // chat host, the handlers, and a state whose dialogs and folder picker are
  // the real GTK ones.
  void start();
  void open_window();
  // Reloads the page and waits until it has loaded again.
  void reload();
  // Closes `main`, waits until it is gone and shuts the runtime down.
  void close();

  std::string chat_host;
  std::shared_ptr<shell::AppContext> context;
  std::unique_ptr<webview::App> app;
  rt::Runtime runtime;
  std::shared_ptr<shell::ShellState> state;
  std::shared_ptr<dialogs::GtkDialogs> dialogs;
  webview::Window* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWindow* main_window = nullptr;
  // Set when the page has loaded; cleared by reload().
  bool finished = false;
};

// main() of a suite whose program is also the sandbox launcher and runner
// that its confined children are started through; otherwise it runs the
// tests.
int sandbox_test_main(int argc, char** argv);

}  // namespace orv::e2e
