// What the page opened on the native side ends when the window `main` starts
// loading a new page and, for good, when the application exits. Each feature
// that lets the page open something adds its one line to both functions.
// Also the main window's close and focus events.
#pragma once

#include <functional>

#include "app/shell/shell_state.hpp"

namespace orv::shell {

// At the start of a load of the window `main` (main thread; a finished load
// calls nothing). Raises the page counter, then closes what the old page
// opened without slow work here: shells end on a blocking thread.
void page_load_cleanup(const ShellState& state);

// Once, when the event loop has ended (main thread): closes everything at
// once, then installs a downloaded update that was not installed (no restart).
void exit_cleanup(const ShellState& state);

struct WindowEventActions {
  std::function<void()> save_window_state;
  // Hides the window, or minimises it where no tray can bring it back.
  std::function<void()> hide_or_minimize;
  std::function<void()> recheck;
};

// The window `main` is asked to close: saves its state and hides it instead;
// gives true (the close is prevented).
bool on_main_close_requested(const WindowEventActions& actions);
// The window `main` gained the focus: the update gate checks again unless it
// checked lately.
void on_main_focus(const WindowEventActions& actions, bool focused);

}  // namespace orv::shell
