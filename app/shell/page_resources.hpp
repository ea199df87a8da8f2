// What a page opens on the native side, as the page-load and exit clean-up
// reach it: the terminal registry, and the workspace, browser-panel and
// local-browser handles. The features fill these places in; a place left
// empty has nothing to clean.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace orv::shell {

// A running terminal as the clean-up sees it.
class TerminalSession {
 public:
  virtual ~TerminalSession() = default;
  // Ends the shell and frees its pseudo-terminal; may block briefly.
  virtual void close() = 0;
};

struct TerminalEntry {
  std::shared_ptr<TerminalSession> session;
};

// The terminal registry: a lock over the open terminals by id, and the id
// counter, which the clean-up never touches (ids keep counting).
struct TerminalRegistry {
  std::mutex mutex;
  std::map<std::uint64_t, TerminalEntry> entries;  // guarded by mutex
  std::uint64_t last_id = 0;                       // guarded by mutex
};

// Moves every session out, leaving the map empty; the sessions in id order.
std::vector<std::shared_ptr<TerminalSession>> drain_terminals(TerminalRegistry& registry);

// The page-side workspace handle.
class WorkspaceCleanup {
 public:
  virtual ~WorkspaceCleanup() = default;
  // Closes every open folder and revokes every grant, publishing the empty
  // grants state; the folder map's lock is taken before the grant table's.
  virtual void clear_workspaces() = 0;
};

// The in-app browser panel of the window `main`.
class BrowserPanelCleanup {
 public:
  virtual ~BrowserPanelCleanup() = default;
  virtual void close_browser_panel() = 0;  // main thread
};

// The local browser.
class LocalBrowserCleanup {
 public:
  virtual ~LocalBrowserCleanup() = default;
  // Whether its state is anything but off.
  virtual bool running() const = 0;
  // Stops it (a task of its own; the page load does not wait).
  virtual boost::asio::awaitable<void> stop() = 0;
  // At exit, on the calling thread: empties the browser slot (a new
  // generation), closes the browser and removes its profile, then sets the
  // state to off.
  virtual void stop_at_exit() = 0;
};

struct PageResources {
  std::shared_ptr<TerminalRegistry> terminals = std::make_shared<TerminalRegistry>();
  std::shared_ptr<WorkspaceCleanup> workspaces;
  std::shared_ptr<BrowserPanelCleanup> browser_panel;
  std::shared_ptr<LocalBrowserCleanup> local_browser;
};

}  // namespace orv::shell
