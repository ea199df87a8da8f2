// The set-up hook: runs once on the main thread when the event loop is ready
// and turns the start-up objects into the running application.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/page_cleanup.hpp"
#include "app/shell/shell_core.hpp"
#include "app/shell/shell_state.hpp"
#include "local-providers/core/error.hpp"
#include "local-providers/relay/session/relay_state.hpp"
#include "platform/notify/notifier.hpp"
#include "platform/webview/app.hpp"

namespace orv::rt {
class Runtime;
}

namespace orv::shell {

struct SetupScope {
  webview::App& app;
  rt::Runtime& runtime;
  std::shared_ptr<ShellCore> core;
  // "https://" followed by the chat host.
  std::string chat_address;
  std::shared_ptr<KeyStore> key_store;
  // Another first address for the window `main` (the start-up benchmark).
  std::optional<std::string> first_address;
  // Called with every page-load event of the window `main`.
  webview::PageLoadHook on_page_load;
  // Saves the window state now (main thread).
  std::function<void()> save_window_state;
  // Ends the event loop so that the application restarts into its updated
  // program (main thread).
  std::function<void()> request_restart;
  // The system's notifications; none: made here on the session bus.
  std::shared_ptr<notify::Notifier> notifier;
};

// What the exit handler needs of the set-up (managed state of the app).
struct ExitScope {
  CleanupScope cleanup;
};

// Reads the settings, builds the engine and ShellState, registers the state,
// opens the window `main` (1200 × 700, at least 400 × 520) on the local retry
// route with its clean-up and window handlers, builds the tray and spawns
// its task, and spawns the update gate with the self-update. Gives the
// window, or the failure that ends the start.
Result<webview::Window*> setup_app(SetupScope& scope);

// The update-required values of the relay as the update gate holds them:
// both pointers share ownership of `flags`.
update::UpdateFlags share_update_flags(const std::shared_ptr<relay::UpdateRequired>& flags);

// Builds the relay core from a copy of the relay part `part` (the device keys as its
// key store, `update_flags` as its update-required values when given, fresh
// ones otherwise) and spawns the relay loop, which runs until the process ends.
// Gives the relay's device state.
std::shared_ptr<const rt::WatchSender<relay::DeviceState>> spawn_relay_loop(rt::Runtime& runtime, RelayPart part, std::shared_ptr<relay::UpdateRequired> update_flags);

// The clean-up's reach into a state: its terminals, workspaces (the open
// folders with their grants) and browser handles, and its page counter.
CleanupScope cleanup_scope_of(const ShellState& state);
// At the start of a load of the window `main`, as the window's own handler
// does it (without the blocking pool: terminals are closed here).
void page_load_cleanup(const ShellState& state);
// The exit clean-up of a state, without the pending update's install.
void exit_cleanup(const ShellState& state);

// Shows the window `main` when it exists (show, leave minimised, focus).
// Main thread only.
void show_main_window(webview::App& app);

}  // namespace orv::shell
