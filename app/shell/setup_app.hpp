// The set-up hook: runs once on the main thread when the event loop is ready
// and turns the start-up objects into the running application.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/shell_core.hpp"
#include "app/shell/shell_state.hpp"
#include "local-providers/core/error.hpp"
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
};

// Reads the settings, builds the engine and ShellState, registers the state,
// opens the window `main` (1200 × 700, at least 400 × 520) on the local retry
// route and spawns the update gate. Gives the window, or the failure that
// ends the start.
Result<webview::Window*> setup_app(SetupScope& scope);

// The running relay loop joins here once the relay is part of the build: it
// gets a copy of the relay part and runs until the process ends.
void spawn_relay_loop(rt::Runtime& runtime, RelayPart relay);

// Shows the window `main` when it exists (show, leave minimised, focus).
void show_main_window(webview::App& app);

}  // namespace orv::shell
