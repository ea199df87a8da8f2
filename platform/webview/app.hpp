// The framework layer: a small webview application framework on GTK 3 and
// WebKitGTK 4.1.
//
// It gives the shell what it needs of "the framework":
//   - labelled windows, each with one labelled webview;
//   - managed state (one shared object per type, first registration wins);
//   - page commands through the bridge (bridge.hpp), admitted by an
//     `Authority` and handed to a `CommandHandler`, with page channels;
//   - custom URI schemes with an asynchronous responder;
//   - navigation, new-window, download and page-load hooks per window;
//   - child webviews laid over a window's own webview, each with its own
//     hooks, no bridge and website data apart from the windows';
//   - the event loop with its ready and exit hooks, and a hop to the main
//     thread from any thread.
//
// Every method of App, Window and WebView must be called on the GTK main
// thread (the thread that created the App), except where a comment says
// otherwise. No GTK type appears here; native.hpp gives the raw handles to
// code that needs them.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "local-providers/core/error.hpp"
#include "platform/webview/ipc.hpp"

namespace orv::webview {

// ---- Main thread ----

// Runs `fn` on the GTK main thread, in the order posted. Safe from any thread;
// from the main thread itself it still runs later, not inline.
void post_to_main(std::move_only_function<void()> fn);
// Whether the caller runs on the main thread (the thread that created the App).
bool on_main_thread() noexcept;

// The person's download folder as the desktop names it (XDG user dirs,
// "XDG_DOWNLOAD_DIR"); none when it is not set.
std::optional<std::filesystem::path> user_download_folder();

// ---- URI schemes ----

struct SchemeRequest {
  std::string uri;     // the whole address, e.g. "orvesta-offline://localhost/retry?x=1"
  std::string path;    // "/retry"
  std::string query;   // "x=1", empty when there is none
  std::string method;  // "GET"
};

struct SchemeResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one scheme request exactly once, from any thread. Dropped without an
// answer, it answers 500 with an empty body.
class SchemeResponder {
 public:
  using Deliver = std::function<void(SchemeResponse)>;
  SchemeResponder() = default;
  explicit SchemeResponder(Deliver deliver);
  void respond(SchemeResponse response) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Called on the main thread for every request; must not block: hand the work
// to the runtime and answer through the responder.
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// ---- Window hooks ----

// The main frame is about to show `url` (asked when its response arrives,
// and for a load that failed before any response): answer true to let it.
// Frames of the page are not asked.
using NavigationHook = std::function<bool(const std::string& url)>;
// A page asked for a new window at `url` (a link with a target, or
// window.open), once per request. No window is ever opened.
using NewWindowHook = std::function<void(const std::string& url)>;

struct DownloadEvent {
  enum class Stage { Requested, Finished } stage = Stage::Requested;
  std::string source_url;
  // Requested: the proposed destination; the hook may replace it.
  std::string destination;
  bool succeeded = false;  // Finished only
  // Requested: the hook made the destination, empty, for this download, so
  // the download may write over it. Any other file already there makes the
  // download refused: a file the person has is never overwritten.
  bool reserved = false;
};
// Requested: answer true to let the download proceed (to `destination`).
using DownloadHook = std::function<bool(DownloadEvent& event)>;

// Started: a new document is on its way into the main frame (its response
// was let through, or it committed without one); a navigation that is turned
// away or becomes a download starts nothing. Finished: it has loaded; a
// window's webview (not a child) also reports the end of a load that started
// nothing, with the address of the document it still shows.
struct PageLoadEvent {
  enum class Stage { Started, Finished } stage = Stage::Started;
  std::string url;
};
using PageLoadHook = std::function<void(const PageLoadEvent& event)>;

struct WindowOptions {
  std::string label;
  std::string url;
  std::optional<std::string> title;  // none: the framework's default title
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  NavigationHook on_navigation;
  NewWindowHook on_new_window;
  DownloadHook on_download;
  PageLoadHook on_page_load;
  // The person asked to close the window: answer true to keep it open.
  std::function<bool()> on_close_requested;
  // The window gained (true) or lost (false) the keyboard focus.
  std::function<void(bool focused)> on_focus;
};

// A rectangle in physical pixels, relative to the window's content.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A child webview over a window's webview. It has no bridge (its pages get
// no page API), it never shares website data or URI schemes with the
// windows, and it takes no download. Its navigation hook judges the main
// frame like a window's; its page-load hook hears its own loads only.
struct ChildOptions {
  std::string label;
  std::string url;
  Rect rect;
  NavigationHook on_navigation;
  NewWindowHook on_new_window;
  PageLoadHook on_page_load;
};

class App;
class Window;

class WebView {
 public:
  const std::string& label() const noexcept;
  Window& window() noexcept;
  // The URI committed for the current document (none before the first commit).
  const std::optional<std::string>& committed_url() const noexcept;
  std::uint64_t document() const noexcept;
  void load(const std::string& url);
  // Runs a script in the page's main world; its result is dropped.
  Result<void> evaluate(const std::string& script);
  Result<void> reload();

  // Child webviews only (a window's own webview refuses): the rectangle in
  // physical pixels, visibility, and closing. A closed child is gone from
  // the lookups at once; its object is freed later on the main thread.
  bool is_child() const noexcept;
  Result<void> set_position(int x, int y);
  Result<void> set_size(int width, int height);
  const Rect& rect() const noexcept;
  Result<void> set_visible(bool visible);
  bool is_visible() const noexcept;
  void close();

  struct Impl;
  explicit WebView(std::unique_ptr<Impl> impl);
  ~WebView();
  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Window {
 public:
  const std::string& label() const noexcept;
  WebView& webview() noexcept;
  App& app() noexcept;
  void show();
  // Whether the window is mapped on the screen (shown and not hidden).
  bool visible() const;
  // Shows it, unminimised, in front and with the focus.
  void present();
  void hide();
  void minimize();
  void close();
  // Leaves the minimised state; takes the focus (and raises the window).
  void unminimize();
  void focus();
  // The window manager's answers can lag a request: is_maximized tells the
  // state last reported.
  bool is_maximized() const;
  Result<void> maximize();
  Result<void> unmaximize();
  // Starts the window manager's move loop, driven by the mouse button held
  // down on the webview; fails when none is held.
  Result<void> start_move();
  // Lays a child webview over this window's webview; the label must be new
  // among every webview of the application.
  Result<WebView*> create_child(ChildOptions options);

  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl);
  ~Window();
  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

enum class RunEvent { Ready, ExitRequested, Exit };

struct AppOptions {
  // The application's identity: its per-user folders are named after it.
  std::string identifier = "ai.orvesta.desktop";
  std::string program_name = "Orvesta";
  // Origins (scheme://host[:port]) whose top-frame documents get the page API.
  std::vector<std::string> bridge_origins;
  // The command names the page API lists (window.__ORVESTA__.commands).
  std::vector<std::string> bridge_commands;
  // The longest call message accepted from a page.
  std::size_t max_message_bytes = std::size_t{32} << 20;
  // Keep website data in memory only (tests).
  bool ephemeral = false;
};

class App {
 public:
  // Initialises GTK; fails when there is no display.
  static Result<std::unique_ptr<App>> create(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppOptions& options() const noexcept;

  // Managed state: the first object registered for a type stays.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return managed_.emplace(std::type_index(typeid(T)), std::any(std::move(state))).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    auto it = managed_.find(std::type_index(typeid(T)));
    if (it == managed_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // Register before the first window is created.
  Result<void> register_uri_scheme(const std::string& scheme, SchemeHandler handler);
  void set_command_handler(CommandHandler handler);
  void set_authority(Authority authority);

  Result<Window*> create_window(WindowOptions options);
  Window* window(std::string_view label) noexcept;
  // Finds a webview by its own label in any window, children included.
  WebView* webview(std::string_view label) noexcept;

  // Runs the event loop: `on_ready` once when the loop starts, `on_event` for
  // every run event. Returns the exit code given to `exit`. Closing the last
  // window requests exit with code 0.
  int run(std::function<void(App&)> on_ready, std::function<void(App&, RunEvent)> on_event);
  void exit(int code);

  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::map<std::type_index, std::any> managed_;
};

}  // namespace orv::webview
