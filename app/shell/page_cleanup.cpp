#include "app/shell/page_cleanup.hpp"

#include "app/browser/panel.hpp"
#include "app/local_browser/local_browser.hpp"

#include <thread>
#include <utility>

namespace orv::shell {
namespace {

// Takes every terminal out at once, so the new page starts with none and the
// id counter goes on; the shells end off the calling thread.
void close_terminals_later(const ShellState& state) {
  if (!state.terminals) return;
  auto taken = state.terminals->take_all();
  if (taken.empty()) return;
  auto job = [taken = std::make_shared<decltype(taken)>(std::move(taken))] { taken->clear(); };
  if (state.run_detached) {
    state.run_detached(std::move(job));
  } else {
    std::thread(std::move(job)).detach();
  }
}

// Closes every open folder and revokes every grant (folders' lock first),
// publishing the empty grants state.
void clear_workspaces(const ShellState& state) {
  if (state.workspace) state.workspace->clear();
}

}  // namespace

void page_load_cleanup(const ShellState& state) {
  state.page_counter->fetch_add(1, std::memory_order_acq_rel);
  if (state.browser_panel) browser::close_browser_panel(*state.browser_panel);
  close_terminals_later(state);
  clear_workspaces(state);
  local_browser::stop_for_page_load(state.local_browser_handle, state.local_browser_settings);
}

void exit_cleanup(const ShellState& state) {
  if (state.terminals) state.terminals->close_all();
  clear_workspaces(state);
  if (state.local_browser_handle) browser::exit_local_browser(*state.local_browser_handle);
  if (state.install_pending_update) state.install_pending_update();
}

bool on_main_close_requested(const WindowEventActions& actions) {
  if (actions.save_window_state) actions.save_window_state();
  if (actions.hide_or_minimize) actions.hide_or_minimize();
  return true;
}

void on_main_focus(const WindowEventActions& actions, bool focused) {
  if (focused && actions.recheck) actions.recheck();
}

}  // namespace orv::shell
