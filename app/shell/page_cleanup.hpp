// The main window's page-load clean-up, the exit clean-up, and the main
// window's close and focus events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/shell/page_resources.hpp"
#include "platform/webview/app.hpp"

namespace orv::shell {

struct CleanupScope {
  PageResources resources;
  std::shared_ptr<std::atomic<std::uint64_t>> page_counter;
  // Runs a job on a blocking thread without waiting for it.
  std::function<void(std::function<void()>)> run_detached;
  // Spawns a task on the runtime without waiting for it.
  std::function<void(std::function<boost::asio::awaitable<void>()>)> spawn;
  // Installs a downloaded update that was not installed (exit only).
  std::function<void()> install_pending_update;
};

// For every page-load event of the window `main`; a finished load does
// nothing. A started one raises the page counter, closes the browser panel,
// closes the terminals (off this thread), clears the workspaces, and stops
// the local browser when it runs (a task; not waited for).
void page_load_cleanup(const CleanupScope& scope, const webview::PageLoadEvent& event);

// The exit run event: terminals closed here, workspaces cleared, local
// browser stopped, and a pending update installed (no restart).
void exit_cleanup(const CleanupScope& scope, webview::RunEvent event);

struct WindowEventActions {
  std::function<void()> save_window_state;
  // Hides the window, or minimises it where no tray can bring it back.
  std::function<void()> hide_or_minimize;
  std::function<void()> recheck;
};

// The window `main` is asked to close: saves its state and hides it instead;
// gives true (the close is prevented).
bool on_main_close_requested(const WindowEventActions& actions);
// The window `main` gained the focus: the update gate checks again unless it
// checked lately.
void on_main_focus(const WindowEventActions& actions, bool focused);

}  // namespace orv::shell
