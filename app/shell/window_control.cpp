/*
 * Lets page commands move, maximise and restore windows named by label. The label is looked up
 * again on each call, so no window pointer is kept that could outlive its window. A label that is
 * no longer known becomes an ordinary error.
 */
#include "app/shell/window_control.hpp"

#include "platform/webview/app.hpp"

namespace orv::shell {
namespace {

class AppWindows final : public WindowControl {
 public:
  explicit AppWindows(webview::App& app) : app_(app) {}

  Result<void> start_move(std::string_view window) override {
    webview::Window* w = app_.window(window);
    if (!w) return gone();
    return w->start_move();
  }
  // The empty optional keeps a missing window apart from one that is there but not maximised,
  // which gives false.
  std::optional<bool> is_maximized(std::string_view window) override {
    webview::Window* w = app_.window(window);
    if (!w) return std::nullopt;
    return w->is_maximized();
  }
  Result<void> maximize(std::string_view window) override {
    webview::Window* w = app_.window(window);
    if (!w) return gone();
    return w->maximize();
  }
  Result<void> unmaximize(std::string_view window) override {
    webview::Window* w = app_.window(window);
    if (!w) return gone();
    return w->unmaximize();
  }

 private:
  static std::unexpected<EngineError> gone() {
    return std::unexpected(command_error(EngineErrorKind::Unavailable, "the window is gone"));
  }
  webview::App& app_;
};

}  // namespace

std::shared_ptr<WindowControl> make_window_control(webview::App& app) { return std::make_shared<AppWindows>(app); }

}  // namespace orv::shell
