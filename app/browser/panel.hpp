// The in-app browser panel: a child webview labelled "browser" over the main
// window, which the chat page opens with `browser_open`, steers with
// `browser_control` and hears of on the channel it passed.
//
// `PanelHost` is the narrow window side (main thread only): the GTK one sits
// on the framework's child webviews (app_panel_host.cpp), tests give a
// scripted one. The commands below run as tasks and reach it through the
// main-thread hop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/browser/panel_rules.hpp"
#include "local-providers/core/error.hpp"
#include "local-providers/runtime/main_thread.hpp"
#include "platform/opener/opener.hpp"
#include "platform/webview/ipc.hpp"

namespace orv::browser {

class PanelHost {
 public:
  virtual ~PanelHost() = default;
  virtual bool has_main_window() = 0;
  virtual bool has_panel() = 0;
  // Makes the panel over the main window at `rect` (physical pixels) loading
  // `url`, with its handlers: only web pages load, a new window loads in the
  // panel, downloads are refused, and every page load of it is sent on
  // `events`.
  virtual Result<void> create(const std::string& url, const webview::Rect& rect, webview::Channel events) = 0;
  // Closes the panel when there is one; never fails.
  virtual void close() = 0;
  // These act on the panel and fail when the framework refuses.
  virtual Result<void> navigate(const std::string& url) = 0;
  virtual Result<void> evaluate(const std::string& script) = 0;
  virtual Result<void> reload() = 0;
  virtual Result<void> set_position(int x, int y) = 0;
  virtual Result<void> set_size(int width, int height) = 0;
  virtual Result<void> set_visible(bool visible) = 0;
  // The address of the page the panel shows; none before the first.
  virtual std::optional<std::string> current_url() = 0;
};

// What the commands need of the shell.
struct PanelServices {
  std::shared_ptr<rt::MainThreadHop> main_thread;
  std::shared_ptr<PanelHost> host;  // main thread only
  std::shared_ptr<const opener::OpenerService> opener;
  // Raised at every load of the main page.
  std::shared_ptr<const std::atomic<std::uint64_t>> page_counter;
};

// Opens the panel at `bounds` on `url`, replacing an older one. A wrong url
// or rectangle leaves an older panel as it was; any later failure leaves no
// panel.
boost::asio::awaitable<Result<void>> browser_open(PanelServices services, std::string url, Bounds bounds,
                                                  webview::Channel events);

// One action on the panel (see Control).
boost::asio::awaitable<Result<void>> browser_control(PanelServices services, Control control);

// Opens `url` with the person's default browser; `unavailable` "the browser
// could not be opened" when the desktop cannot (its reason is dropped). The
// address is not judged here: callers pass web pages only.
boost::asio::awaitable<Result<void>> open_in_system_browser(const opener::OpenerService& opener, std::string url);

// Main thread: closes the panel if there is one; never fails.
void close_browser_panel(PanelHost& host);

}  // namespace orv::browser
