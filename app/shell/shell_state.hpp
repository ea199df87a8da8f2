// The shell state that every page command receives from the framework's
// managed state. Copying it shares every object inside (texts are copied):
// the relay loop, the update gate and the commands see the same objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/window_control.hpp"
#include "app/terminal/registry.hpp"
#include "app/update/gate.hpp"
#include "local-providers/engine/key_store.hpp"
#include "local-providers/engine/provider_engine.hpp"
#include "local-providers/relay/session/engine_relay.hpp"
#include "local-providers/relay/session/relay_state.hpp"
#include "local-providers/relay/session/request_ids.hpp"
#include "local-providers/runtime/async_mutex.hpp"
#include "local-providers/runtime/watch.hpp"
#include "local-providers/runtime/main_thread.hpp"
#include "platform/notify/notifier.hpp"
#include "platform/opener/opener.hpp"
#include "local-providers/workspace/registry.hpp"
#include "local-providers/workspace/git_runner.hpp"
#include "platform/dialogs/dialog_service.hpp"

// The local browser's handle and settings (app/local_browser and
// local-providers/cdp/browser define them).
namespace orv::browser {
class LocalBrowser;
class PanelHost;
}
namespace orv::local_browser {
struct BrowserSettings;
}

namespace orv::shell {

// The shared one-byte flag that is set while an update is required; written
// by the update status, read by the command gate and the guards without a lock.
using UpdateRequiredFlag = std::shared_ptr<std::atomic<bool>>;

// The relay's part of the state, which the relay loop and the update gate get
// a copy of.
struct RelayPart {
  // The chat site's address without a trailing "/": the base of the pairing
  // request and of the relay connection.
  std::string chat_origin;
  // "Orvesta-Desktop/<version> Linux"; none when empty.
  std::optional<std::string> user_agent;
  // The provider engine; the provider commands use the same handle.
  ProviderEngine engine;
  // A second handle on the credential store, for the device record.
  std::shared_ptr<KeyStore> device_keys;
  // The relay's replay table, shared by every connection of the run.
  std::shared_ptr<relay::SeenRequestIds> seen_request_ids = std::make_shared<relay::SeenRequestIds>();
  // Raised by the pairing to wake the relay loop.
  std::shared_ptr<rt::WatchSender<std::uint64_t>> relay_wake =
      std::make_shared<rt::WatchSender<std::uint64_t>>(rt::watch_channel<std::uint64_t>(0).first);
  // Held by the pairing while it stores a record and by the loop while it
  // removes a refused one.
  std::shared_ptr<rt::AsyncMutex> pairing_lock = std::make_shared<rt::AsyncMutex>();
  // Unpaired, pending, connected or offline, with the device id; changed by
  // the pairing and the relay loop only.
  std::shared_ptr<rt::WatchSender<relay::DeviceState>> device_state =
      std::make_shared<rt::WatchSender<relay::DeviceState>>(rt::watch_channel<relay::DeviceState>({}).first);
  // The device id with which a connection was last accepted in this run.
  std::shared_ptr<relay::ConfirmedDeviceId> confirmed_device_id = std::make_shared<relay::ConfirmedDeviceId>();
  // Raised by the relay and pairing on HTTP 426 and by the update gate;
  // lowered only by the gate (see update_flags()).
  std::shared_ptr<relay::UpdateRequired> relay_update_required = std::make_shared<relay::UpdateRequired>();
  // The relay's side of the local browser and of the open folders; none while
  // this device runs no local browser or offers no folder.
  std::shared_ptr<relay::RelayBrowser> local_browser;
  std::shared_ptr<relay::RelayWorkspace> workspace_grants;
  // The open folders and the assistant's grants of them, shared by the page
  // commands and the relay's workspace calls (and cleared on every page load).
  std::shared_ptr<workspace::WorkspaceRegistry> workspace = std::make_shared<workspace::WorkspaceRegistry>();

  // The two update-required values as the update gate holds them (sharing
  // ownership of relay_update_required).
  update::UpdateFlags update_flags() const {
    return update::UpdateFlags{
        std::shared_ptr<const rt::WatchSender<bool>>(relay_update_required, &relay_update_required->required),
        std::shared_ptr<const rt::WatchSender<bool>>(relay_update_required, &relay_update_required->demanded),
    };
  }
};

struct ShellState : RelayPart {
  // Set while the status is Required; the command gate refuses every command.
  UpdateRequiredFlag update_required = std::make_shared<std::atomic<bool>>(false);
  // Raised at every page-load start; what a page opens is tied to its count.
  std::shared_ptr<std::atomic<std::uint64_t>> page_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The local browser's handle for its page commands and the clean-up; the
  // relay reaches the same browser through local_browser.
  std::shared_ptr<browser::LocalBrowser> local_browser_handle;
  // How this application starts Chrome; none when its profile root is unsafe.
  std::shared_ptr<const local_browser::BrowserSettings> local_browser_settings;
  // The system's notifications (show_notification, the update-ready one);
  // none until the set-up makes them.
  std::shared_ptr<notify::Notifier> notifier;
  // Runs a job on a blocking thread without waiting for it (the clean-up's
  // slow parts); none: a thread of its own.
  std::function<void(std::function<void()>)> run_detached;
  // Installs a downloaded update that was not installed, without a restart
  // (the exit clean-up's last step); none: nothing to install.
  std::function<void()> install_pending_update;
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
  // The in-app browser panel over the window `main` (main thread); closed at
  // every page load.
  std::shared_ptr<browser::PanelHost> browser_panel;
  // The open terminals; emptied and closed at every page load and at exit.
  std::shared_ptr<terminal::TerminalRegistry> terminals = std::make_shared<terminal::TerminalRegistry>();
  // Where a terminal's launcher, home, shell and scratch folders are; none:
  // this process's own (tests point it at the real launcher).
  std::shared_ptr<const terminal::TerminalConfig> terminal_config;
  // Where the folder views find git and how long it may run; none: defaults.
  std::shared_ptr<const workspace::GitRunnerOptions> git;
};

// The relay part of a state (texts copied, handles shared).
inline RelayPart clone_shell_core(const RelayPart& state) { return state; }

// The relay's configuration made from the relay part: every handle is the
// part's own, the engine seen through its provider report.
inline relay::RelayCore relay_core(const RelayPart& part) {
  relay::RelayCore core;
  core.chat_origin = part.chat_origin;
  core.user_agent = part.user_agent;
  core.engine = std::make_shared<relay::EngineRelay>(part.engine);
  core.key_store = part.device_keys;
  core.seen_request_ids = part.seen_request_ids;
  core.relay_wake = part.relay_wake;
  core.pairing_lock = part.pairing_lock;
  core.device_state = part.device_state;
  core.confirmed_device_id = part.confirmed_device_id;
  core.relay_update_required = part.relay_update_required;
  core.local_browser = part.local_browser;
  core.workspace_grants = part.workspace_grants;
  return core;
}

}  // namespace orv::shell
