#include "app/shell/setup_app.hpp"

#include <cstdlib>
#include <thread>


#include "app/browser/app_panel_host.hpp"
#include "app/local_browser/local_browser.hpp"
#include "app/local_pages/serve.hpp"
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

void page_load_cleanup(const ShellState& state) {
  state.page_counter->fetch_add(1);
  if (state.browser_panel) browser::close_browser_panel(*state.browser_panel);
  if (state.workspace) state.workspace->clear();
  // Taken out at once, so the new page starts with none; their shells are
  // ended off the main thread.
  if (state.terminals) {
    auto taken = state.terminals->take_all();
    if (!taken.empty()) std::thread([taken = std::move(taken)]() mutable { taken.clear(); }).detach();
  }
  local_browser::stop_for_page_load(state.local_browser_handle, state.local_browser_settings);
}

void exit_cleanup(const ShellState& state) {
  if (state.workspace) state.workspace->clear();
  if (state.terminals) state.terminals->close_all();
  if (state.local_browser_handle) browser::exit_local_browser(*state.local_browser_handle);
}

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
  scope.app.manage<ShellState>(state);

  // The guards open outside on the main thread, where they run, and never wait.
  std::shared_ptr<const opener::OpenerService> outside = state->opener;
  Guards guards(state->update_required, GuardHosts::of_this_build(),
                [outside](const std::string& url) { outside->open_uri_now(url); },
                services.download_folder ? services.download_folder : DownloadFolder(webview::user_download_folder));

  // The start's own link waits behind the retry route like any other.
  const auto start_target = first_link_target(services.start_links, state->chat_origin);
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
  // At the start of every page load what the old page opened ends: the page
  // counter moves on and the open folders close with their grants.
  window.on_page_load = [state, outer = scope.on_page_load](const webview::PageLoadEvent& event) {
    if (event.stage == webview::PageLoadEvent::Stage::Started) page_load_cleanup(*state);
    if (outer) outer(event);
  };
  auto made = scope.app.create_window(std::move(window));
  if (!made) return std::unexpected(made.error());

  // The update gate, with what it asks of the window.
  update::GateOptions gate;
  gate.chat_site = scope.chat_address;
  gate.downloads_host = std::string(app_build::kDownloadsHost);
  webview::App* app = &scope.app;
  std::weak_ptr<ShellCore> weak_core = scope.core;
  gate.hooks.show_update_required_page = [app, weak_core] {
    if (auto core = weak_core.lock()) {
      pages::show_update_required_page(*core, [app](std::string address) { navigate_main(*app, std::move(address)); });
    }
  };
  gate.hooks.return_to_chat = [app] { navigate_main(*app, pages::retry_address()); };
  scope.runtime.spawn(update::update_gate_task(scope.core, state->update_flags(), std::move(gate)));
  return *made;
}

}  // namespace orv::shell
