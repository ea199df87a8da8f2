// The set-up hook: runs once on the main thread when the event loop is ready
// and turns the start-up objects into the running application.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/page_cleanup.hpp"
#include "app/shell/shell_core.hpp"
#include "app/shell/shell_state.hpp"
#include "local-providers/core/error.hpp"
#include "local-providers/relay/session/relay_loop.hpp"
#include "local-providers/relay/session/relay_state.hpp"
#include "platform/notify/notifier.hpp"
#include "platform/opener/opener.hpp"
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
// opens the window `main` (1200 × 700, at least 400 × 520) with its guards on
// the local retry route (for the start's link, when it has one) with its
// clean-up and window handlers, builds the tray and spawns its task, and
// spawns the update gate with the self-update. Gives the window, or the failure that
// ends the start.
// What the set-up takes of the start besides the scope; every part has a
// default.
struct SetupServices {
  // The links this start was given (the process's arguments after the
  // program path); the first own link that maps is the first page.
  std::vector<std::string> start_links;
  // The hop to the main thread and the opener; none: the GTK hop and the
  // desktop's opener.
  std::shared_ptr<rt::MainThreadHop> main_thread;
  std::shared_ptr<opener::Opener> opener;
  // The download folder; none: the person's (XDG user dirs).
  std::function<std::optional<std::filesystem::path>()> download_folder;
  // Another base address for the pairing and the relay (tests: a fake
  // service on its own port); none uses the chat site's address.
  std::optional<std::string> relay_origin;
  // The relay loop's timings and limits (tests: extra trusted roots).
  relay::RelayOptions relay_options;
  // Saves the window state now (main thread); none: not saved.
  std::function<void()> save_window_state;
  // Ends the event loop so that the application restarts into its updated
  // program (main thread); none: no restart.
  std::function<void()> request_restart;
  // The system's notifications; none: made here on the session bus.
  std::shared_ptr<notify::Notifier> notifier;
};

Result<webview::Window*> setup_app(SetupScope& scope, const SetupServices& services = SetupServices());

// The update-required values of the relay as the update gate holds them:
// both pointers share ownership of `flags`.
update::UpdateFlags share_update_flags(const std::shared_ptr<relay::UpdateRequired>& flags);

// Spawns the relay loop on a copy of the relay part `part`: it uses the
// part's own handles (replay table, wake counter, pairing lock, device state,
// confirmed id, update-required values) and runs until the process ends.
void spawn_relay_loop(rt::Runtime& runtime, const RelayPart& part, relay::RelayOptions options = {});

// The relay's side of the open folders: the assistant's calls on the state's
// registry, asking the person through the state's dialogs.
std::shared_ptr<relay::RelayWorkspace> make_workspace_calls(rt::Runtime& runtime, const ShellState& state);

}  // namespace orv::shell
