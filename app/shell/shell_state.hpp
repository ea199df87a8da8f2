// The shell state that every page command receives from the framework's
// managed state. Copying it shares every object inside.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/page_resources.hpp"
#include "app/shell/window_control.hpp"
#include "app/update/gate.hpp"
#include "local-providers/engine/key_store.hpp"
#include "local-providers/engine/provider_engine.hpp"
#include "local-providers/relay/session/relay_state.hpp"
#include "local-providers/runtime/main_thread.hpp"
#include "platform/notify/notifier.hpp"
#include "platform/opener/opener.hpp"
#include "local-providers/workspace/registry.hpp"
#include "platform/dialogs/dialog_service.hpp"

namespace orv::shell {

// The shared one-byte flag that is set while an update is required; written
// by the update status, read by the command gate and the guards without a lock.
using UpdateRequiredFlag = std::shared_ptr<std::atomic<bool>>;

// The relay's part of the state, which the relay loop and the update gate get
// a copy of. The relay's own handles (request ids, wake counter, pairing
// lock, device state, confirmed device id) and the local browser and folder
// handles join it with their subsystems.
struct RelayPart {
  // The chat site's address without a trailing "/".
  std::string chat_origin;
  // "Orvesta-Desktop/<version> Linux"; none when empty.
  std::optional<std::string> user_agent;
  ProviderEngine engine;
  // A second handle on the credential store, for the device record.
  std::shared_ptr<KeyStore> device_keys;
  // Raised by the relay and pairing on HTTP 426 and by the update gate;
  // lowered only by the gate.
  update::UpdateFlags relay_update_required;
  // The open folders and the assistant's grants of them, shared by the page
  // commands and the relay's workspace calls.
  std::shared_ptr<workspace::WorkspaceRegistry> workspace = std::make_shared<workspace::WorkspaceRegistry>();
};

struct ShellState : RelayPart {
  UpdateRequiredFlag update_required = std::make_shared<std::atomic<bool>>(false);
  // Raised at every page-load start; what a page opens is tied to its count.
  std::shared_ptr<std::atomic<std::uint64_t>> page_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The relay's pairing state; the tray shows it.
  std::shared_ptr<const rt::WatchSender<relay::DeviceState>> device_state;
  // System notifications (show_notification, the update-ready notification).
  std::shared_ptr<notify::Notifier> notifier;
  // What a page opens natively, closed at each page load and at exit. The
  // terminals, workspace and browser features fill in their places.
  std::shared_ptr<TerminalRegistry> terminals = std::make_shared<TerminalRegistry>();
  std::shared_ptr<WorkspaceCleanup> workspaces;
  std::shared_ptr<BrowserPanelCleanup> browser_panel;
  std::shared_ptr<LocalBrowserCleanup> local_browser;
  // The hop to the GTK main thread, where windows and the opener live.
  std::shared_ptr<rt::MainThreadHop> main_thread;
  // Opens addresses in the person's browser and shows files in the file
  // manager (from any task; see platform/opener/opener.hpp).
  std::shared_ptr<const opener::OpenerService> opener;
  // The application's windows by label (main thread).
  std::shared_ptr<WindowControl> windows;
  // The native message dialogs and the folder picker (on GTK in the
  // application, a scripted fake in tests); none until the set-up fills them.
  std::shared_ptr<dialogs::DialogService> dialogs;
  std::shared_ptr<dialogs::FolderPicker> folder_picker;
};

// The relay part of a state (texts copied, handles shared).
inline RelayPart clone_shell_core(const RelayPart& state) { return state; }

// Two fresh update-required values, both lowered.
inline update::UpdateFlags make_update_flags() {
  update::UpdateFlags flags;
  flags.required = std::make_shared<rt::WatchSender<bool>>(rt::watch_channel<bool>(false).first);
  flags.demanded = std::make_shared<rt::WatchSender<bool>>(rt::watch_channel<bool>(false).first);
  return flags;
}

}  // namespace orv::shell
