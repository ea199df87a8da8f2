// Remembered window size, position and maximised state, kept in our own small
// JSON file (".window-state.json" in the application's configuration folder):
//   {"main": {"x": 10, "y": 20, "width": 1200, "height": 700, "maximized": false}}
// Nothing else (full screen, visibility, decorations) is remembered.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local-providers/core/error.hpp"

namespace orv::webview {
class Window;
}

namespace orv::shell {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

using WindowStates = std::map<std::string, WindowGeometry>;

// The states in a file's text; malformed text, or an entry that breaks the
// format, gives no entry for it.
WindowStates parse_window_states(std::string_view text);
// The states in the file, read like the other own files: a missing or
// unreadable file, anything but a regular file, or one over 1 MiB gives none.
WindowStates load_window_states(const std::filesystem::path& file);
// Writes the states atomically (temporary file beside it, flushed, renamed).
Result<void> save_window_states(const std::filesystem::path& file, const WindowStates& states);

// "$XDG_CONFIG_HOME/<identifier>/.window-state.json" (or ~/.config/...).
std::filesystem::path window_state_path(std::string_view identifier);

// Follows one window: applies its remembered state when attached, records
// its normal geometry and maximised state as they change, and saves the file
// when the window is about to close or `save` is called. A file that is there
// but cannot be read as ours (a FIFO, a device, an oversized file) is
// reported once on standard error and left as it is: nothing is saved over
// it. Main thread only.
class WindowStateKeeper {
 public:
  WindowStateKeeper(std::filesystem::path file, webview::Window& window);
  ~WindowStateKeeper();
  WindowStateKeeper(const WindowStateKeeper&) = delete;
  WindowStateKeeper& operator=(const WindowStateKeeper&) = delete;

  void save();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::shell
