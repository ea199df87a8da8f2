#include "app/shell/setup_app.hpp"

#include <cstdlib>
#include <thread>


#include "app/browser/app_panel_host.hpp"
#include "app/local_browser/local_browser.hpp"
#include "local-providers/cdp/calls/browser_calls.hpp"
#include "app/local_pages/serve.hpp"
#include "app/notifications/notifications.hpp"
#include "app/shell/page_cleanup.hpp"
#include "app/shell/self_update_setup.hpp"
#include "app/shell/tray_menu.hpp"
#include "app/shell/deep_links.hpp"
#include "app/shell/guards.hpp"
#include "app/shell/window_control.hpp"
#include "app/setup/engine_setup.hpp"
#include "app/workspace/agent/relay_calls.hpp"
#include "local-providers/process/scratch.hpp"
#include "app/update/config_check.hpp"
#include "local-providers/engine/provider_health.hpp"
#include "local-providers/relay/session/engine_relay.hpp"
#include "local-providers/relay/session/relay_loop.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "platform/dialogs/gtk_dialogs.hpp"
#include "orv/app_settings.hpp"
#include "orv/engine_build_settings.hpp"
#include "platform/tray/tray.hpp"
#include "platform/webview/main_thread.hpp"

namespace orv::shell {
namespace {

std::optional<std::string_view> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// Makes the window `main` load `address`, from any thread; a missing window
// and a failed load are ignored.
void navigate_main(webview::App& app, std::string address) {
  webview::post_to_main([&app, address = std::move(address)] {
    if (webview::Window* main = app.window("main")) main->webview().load(address);
  });
}

}  // namespace

update::UpdateFlags share_update_flags(const std::shared_ptr<relay::UpdateRequired>& flags) {
  RelayPart part;
  part.relay_update_required = flags;
  return part.update_flags();
}

void spawn_relay_loop(rt::Runtime& runtime, const RelayPart& part, relay::RelayOptions options) {
  (void)runtime.spawn(relay::run_relay(relay_core(clone_shell_core(part)), std::move(options)));
}

std::shared_ptr<relay::RelayWorkspace> make_workspace_calls(rt::Runtime& runtime, const ShellState& state) {
  auto host = std::make_shared<workspace::AgentHost>();
  if (state.engine.host) host->sandbox = state.engine.host->sandbox;
  if (auto temp = process::user_temp_folder()) host->scratch_root = *temp / "orvesta-desktop-agent";
  host->prompt = std::make_shared<workspace::DialogPrompt>(state.dialogs);
  if (state.git) host->git = *state.git;
  return std::make_shared<workspace::RelayWorkspaceCalls>(runtime, state.workspace, std::move(host));
}

namespace {

// The tray icon lives as long as the application, on the main thread.
struct TrayHolder {
  std::unique_ptr<tray::Tray> tray;
};

constexpr TrayTexts kTrayTexts{build::service_domains[0], "Orvesta"};

}  // namespace

Result<webview::Window*> setup_app(SetupScope& scope, const SetupServices& services) {
  auto state = std::make_shared<ShellState>();

  // Folders, settings, the values that confine and find provider programs,
  // the saved proxy, the preferences and the engine, in that order.
  auto prepared =
      setup::build_engine(setup::process_start_inputs(scope.core->version), scope.runtime, scope.key_store);
  if (!prepared) return std::unexpected(prepared.error());

  // The relay part: its own objects are fresh (an empty replay table, wake
  // counter 0, a free pairing lock, unpaired, no confirmed id, both update
  // values lowered); the update gate and the relay loop share them.
  state->chat_origin = update::without_trailing_slashes(services.relay_origin.value_or(scope.chat_address));
  if (!prepared->user_agent.empty()) state->user_agent = prepared->user_agent;
  state->engine = prepared->engine;
  state->device_keys = scope.key_store;
  state->update_required = scope.core->update_required;
  // The replay table outlives a restart: a request still inside its window
  // must not be answered a second time.
  if (auto file = relay::seen_request_ids_file(environment_text("XDG_STATE_HOME"), environment_text("HOME"))) {
    state->seen_request_ids = std::make_shared<relay::SeenRequestIds>(relay::RequestIdLimits{}, std::move(*file));
  }
  auto native_dialogs = std::make_shared<dialogs::GtkDialogs>(scope.app);
  state->dialogs = native_dialogs;
  state->folder_picker = native_dialogs;
  state->workspace_grants = make_workspace_calls(scope.runtime, *state);

  state->main_thread = services.main_thread ? services.main_thread : std::make_shared<webview::GtkMainThread>();
  state->opener = std::make_shared<const opener::OpenerService>(
      services.opener ? services.opener : opener::make_desktop_opener(), state->main_thread);
  state->windows = make_window_control(scope.app);
  state->browser_panel = browser::make_app_panel_host(scope.app);
  // The local browser: its guard resolves names on the blocking threads.
  state->local_browser_handle = std::make_shared<browser::LocalBrowser>(cdp::make_host_resolver(scope.runtime));
  // The relay's browser calls run on the same handle; while no browser is
  // open they are answered "the local browser is not open".
  state->local_browser = browser::make_relay_browser(scope.runtime, state->local_browser_handle);
  if (auto settings = local_browser::settings_from_process()) {
    settings->runtime = &scope.runtime;
    state->local_browser_settings = std::make_shared<const local_browser::BrowserSettings>(std::move(*settings));
  }

  // The saved proxy is read on a blocking thread, not on the main thread
  // before the window; a reader that comes first reads it itself.
  rt::Runtime* runtime = &scope.runtime;
  (void)scope.runtime.spawn([runtime, proxy = state->engine.proxy]() -> boost::asio::awaitable<void> {
    auto job = [proxy] { (void)read_proxy_setting(*proxy); };
    (void)co_await runtime->run_blocking(std::move(job));
  });

  spawn_relay_loop(scope.runtime, *state, services.relay_options);
  state->notifier =
      services.notifier ? services.notifier : std::shared_ptr<notify::Notifier>(notify::make_libnotify_notifier("Orvesta"));
  scope.app.manage<ShellState>(state);

  // The guards open outside on the main thread, where they run, and never wait.
  std::shared_ptr<const opener::OpenerService> outside = state->opener;
  Guards guards(state->update_required, GuardHosts::of_this_build(),
                [outside](const std::string& url) { outside->open_uri_now(url); },
                services.download_folder ? services.download_folder : DownloadFolder(webview::user_download_folder));

  // The start's own link waits behind the retry route like any other.
  const auto start_target = first_link_target(services.start_links, state->chat_origin);


  webview::App* app = &scope.app;
  std::weak_ptr<ShellCore> weak_core = scope.core;
  auto show_required_page = [app, weak_core] {
    if (auto core = weak_core.lock()) {
      pages::show_update_required_page(*core, [app](std::string address) { navigate_main(*app, std::move(address)); });
    }
  };
  // Window-state saves and the restart are the main thread's; installs ask
  // for them from blocking threads.
  auto save_window_state = [save = services.save_window_state] {
    if (save) webview::post_to_main([save] { save(); });
  };
  auto request_restart = [restart = services.request_restart] {
    if (restart) webview::post_to_main([restart] { restart(); });
  };
  auto self_update = make_self_update(
      SelfUpdateParts{scope.runtime, scope.core, state->notifier, show_required_page, save_window_state, request_restart});
  std::shared_ptr<ShellCore> core = scope.core;
  auto install_update = [core, self_update] { update::install_update_and_restart(core, self_update); };
  state->notifier->set_action_handler(notifications::update_event_filter(install_update));

  // The tray, with its first menu.
  TrayActions tray_actions;
  tray_actions.show_main_window = [app] { show_main_window(*app); };
  tray_actions.recheck = [core] { core->recheck.notify_one(); };
  tray_actions.install_update = install_update;
  tray_actions.quit = [app] { app->exit(0); };
  tray::TrayHandlers handlers;
  handlers.on_item = [tray_actions](const std::string& id) { tray_menu_event(tray_actions, id); };
  auto tray = tray::make_status_notifier_tray("ai.orvesta.desktop", "ai.orvesta.desktop",
                                              "open", std::move(handlers));
  if (!tray) return std::unexpected(tray.error());
  auto holder = std::make_shared<TrayHolder>(TrayHolder{std::move(*tray)});
  // Subscribed before the first menu is built, so the tray task misses no change.
  auto device_updates = state->device_state->subscribe();
  auto ready_updates = core->ready_update.subscribe();
  if (auto set = holder->tray->set_menu(build_tray_menu(device_updates.snapshot(), ready_updates.snapshot(), kTrayTexts));
      !set) {
    return std::unexpected(set.error());
  }
  scope.app.manage<TrayHolder>(holder);
  std::weak_ptr<TrayHolder> weak_tray = holder;

  // What the page opens natively, closed at each page load and at exit.
  state->run_detached = self_update->run_detached;
  state->install_pending_update = [core, self_update] { update::install_pending_update(*core, *self_update); };

  WindowEventActions window_actions;
  window_actions.save_window_state = services.save_window_state;
  window_actions.hide_or_minimize = [app, weak_tray] {
    webview::Window* main = app->window("main");
    if (main == nullptr) return;
    // Without a tray host a hidden window could not be brought back.
    auto held = weak_tray.lock();
    if (held && held->tray->has_host()) {
      main->hide();
    } else {
      main->minimize();
    }
  };
  window_actions.recheck = tray_actions.recheck;

  webview::WindowOptions window;
  window.label = "main";
  window.url = scope.first_address.value_or(pages::retry_address(start_target));
  window.on_navigation = guards.navigation_hook();
  window.on_new_window = guards.new_window_hook();
  window.on_download = guards.download_hook();
  window.width = 1200;
  window.height = 700;
  window.min_width = 400;
  window.min_height = 520;
  window.visible = false;
  // At the start of every page load what the old page opened ends.
  window.on_page_load = [state, forward = scope.on_page_load](const webview::PageLoadEvent& event) {
    if (event.stage == webview::PageLoadEvent::Stage::Started) page_load_cleanup(*state);
    if (forward) forward(event);
  };
  window.on_close_requested = [window_actions] { return on_main_close_requested(window_actions); };
  window.on_focus = [window_actions](bool focused) { on_main_focus(window_actions, focused); };
  auto made = scope.app.create_window(std::move(window));
  if (!made) return std::unexpected(made.error());

  // The tray follows the device state and the ready update.
  auto set_menu = [weak_tray](tray::Menu menu) {
    webview::post_to_main([weak_tray, menu = std::move(menu)] {
      if (auto held = weak_tray.lock()) (void)held->tray->set_menu(menu);
    });
  };
  scope.runtime.spawn(tray_menu_task(set_menu, std::move(device_updates), std::move(ready_updates), kTrayTexts));

  // The update gate, with what it asks of the window and the self-update.
  update::GateOptions gate;
  gate.chat_site = scope.chat_address;
  gate.downloads_host = std::string(app_build::kDownloadsHost);
  gate.hooks.show_update_required_page = show_required_page;
  gate.hooks.return_to_chat = [app] { navigate_main(*app, pages::retry_address()); };
  gate.hooks.fetch_required_update = [core, self_update] { return update::fetch_required_update(core, self_update); };
  gate.hooks.download_update = [core, self_update] { return update::download_update(core, self_update); };
  scope.runtime.spawn(update::update_gate_task(scope.core, state->update_flags(), std::move(gate)));
  return *made;
}

}  // namespace orv::shell
