#include "app/shell/page_cleanup.hpp"

namespace orv::shell {

std::vector<std::shared_ptr<TerminalSession>> drain_terminals(TerminalRegistry& registry) {
  std::map<std::uint64_t, TerminalEntry> taken;
  {
    std::lock_guard lock(registry.mutex);
    taken.swap(registry.entries);
  }
  std::vector<std::shared_ptr<TerminalSession>> sessions;
  sessions.reserve(taken.size());
  for (auto& [id, entry] : taken) {
    if (entry.session) sessions.push_back(std::move(entry.session));
  }
  return sessions;
}

namespace {

void close_all(const std::vector<std::shared_ptr<TerminalSession>>& sessions) {
  for (const auto& session : sessions) session->close();
}

std::vector<std::shared_ptr<TerminalSession>> drain(const PageResources& resources) {
  if (!resources.terminals) return {};
  return drain_terminals(*resources.terminals);
}

}  // namespace

void page_load_cleanup(const CleanupScope& scope, const webview::PageLoadEvent& event) {
  if (event.stage != webview::PageLoadEvent::Stage::Started) return;
  if (scope.page_counter) scope.page_counter->fetch_add(1, std::memory_order_acq_rel);
  const PageResources& r = scope.resources;
  if (r.browser_panel) r.browser_panel->close_browser_panel();
  auto sessions = drain(r);
  if (!sessions.empty()) {
    auto job = [sessions = std::move(sessions)] { close_all(sessions); };
    if (scope.run_detached) {
      scope.run_detached(std::move(job));
    } else {
      job();
    }
  }
  if (r.workspaces) r.workspaces->clear_workspaces();
  if (r.local_browser && r.local_browser->running() && scope.spawn) {
    scope.spawn([browser = r.local_browser] { return browser->stop(); });
  }
}

void exit_cleanup(const CleanupScope& scope, webview::RunEvent event) {
  if (event != webview::RunEvent::Exit) return;
  const PageResources& r = scope.resources;
  close_all(drain(r));
  if (r.workspaces) r.workspaces->clear_workspaces();
  if (r.local_browser) r.local_browser->stop_at_exit();
  if (scope.install_pending_update) scope.install_pending_update();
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
