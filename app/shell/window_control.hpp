// What page commands may ask of the application's windows, found by label.
// Every method runs on the main thread; commands reach it through the
// state's main-thread hop. Tests give a scripted one.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "local-providers/core/error.hpp"

namespace orv::shell {

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Starts the window manager's move loop for the window.
  virtual Result<void> start_move(std::string_view window) = 0;
  // None when the window is not there.
  virtual std::optional<bool> is_maximized(std::string_view window) = 0;
  virtual Result<void> maximize(std::string_view window) = 0;
  virtual Result<void> unmaximize(std::string_view window) = 0;
};

}  // namespace orv::shell

namespace orv::webview {
class App;
}

namespace orv::shell {
// The application's windows. `app` outlives it; main thread only.
std::shared_ptr<WindowControl> make_window_control(webview::App& app);
}  // namespace orv::shell
