/*
 * Carries out the panel's actions on a child webview that is looked up by its label each time, so
 * no pointer to it is kept that a close could leave dangling. The handlers set at creation go on
 * working by themselves afterwards: they filter navigation, turn new windows into loads of the
 * panel and send page loads to the channel. Errors made here reach the page only after panel.cpp
 * has put its own kind and text in their place.
 */
#include "app/browser/app_panel_host.hpp"

#include "platform/webview/app.hpp"

namespace orv::browser {

namespace {

std::unexpected<EngineError> no_panel() {
  return std::unexpected(command_error(EngineErrorKind::Unavailable, kCouldNotDoThat));
}

// The child webview labelled "browser", if there is one.
webview::WebView* find_panel(webview::App& app) {
  // A webview with this label that is not a child counts as no panel, so close and navigate can't
  // act on it.
  webview::WebView* view = app.webview(kPanelLabel);
  return view && view->is_child() ? view : nullptr;
}

class AppPanelHost final : public PanelHost {
 public:
  explicit AppPanelHost(webview::App& app) : app_(app) {}

  bool has_main_window() override { return app_.window(kMainLabel) != nullptr; }
  bool has_panel() override { return find_panel(app_) != nullptr; }

  // Doesn't look for an older panel: browser_open closes that one first, in the same main-thread
  // job.
  Result<void> create(const std::string& url, const webview::Rect& rect, webview::Channel events) override {
    webview::Window* main = app_.window(kMainLabel);
    if (!main) return no_panel();
    // The new-window handler captures this pointer and not the host, so it needs only the app to
    // be alive when it runs.
    webview::App* app = &app_;
    webview::ChildOptions options;
    options.label = std::string(kPanelLabel);
    options.url = url;
    options.rect = rect;
    // Other schemes, credentials in the address, hosts missing: blocked
    // without a word.
    options.on_navigation = [](const std::string& to) { return panel_may_load(to); };
    // No window ever opens; a web page asked for one loads in the panel.
    // Later, outside the policy decision that asked.
    options.on_new_window = [app](const std::string& to) {
      auto address = page_address(to);
      if (!address) return;
      webview::post_to_main([app, address = std::move(*address)] {
        // The panel may have been closed between the request and this task, so it is looked up
        // again; with none the address is dropped.
        if (webview::WebView* panel = find_panel(*app)) panel->load(address);
      });
    };
    // A page that stopped listening does not stop the panel.
    options.on_page_load = [events = std::move(events)](const webview::PageLoadEvent& event) {
      (void)events.send(panel_event(event));
    };
    auto made = main->create_child(std::move(options));
    if (!made) return std::unexpected(made.error());
    return {};
  }

  void close() override {
    if (webview::WebView* panel = find_panel(app_)) panel->close();
  }

  Result<void> navigate(const std::string& url) override {
    webview::WebView* panel = find_panel(app_);
    if (!panel) return no_panel();
    // Success means only that the load was handed over; how it goes is heard through the page-load
    // events.
    panel->load(url);
    return {};
  }
  Result<void> evaluate(const std::string& script) override {
    webview::WebView* panel = find_panel(app_);
    return panel ? panel->evaluate(script) : no_panel();
  }
  Result<void> reload() override {
    webview::WebView* panel = find_panel(app_);
    return panel ? panel->reload() : no_panel();
  }
  Result<void> set_position(int x, int y) override {
    webview::WebView* panel = find_panel(app_);
    return panel ? panel->set_position(x, y) : no_panel();
  }
  Result<void> set_size(int width, int height) override {
    webview::WebView* panel = find_panel(app_);
    return panel ? panel->set_size(width, height) : no_panel();
  }
  Result<void> set_visible(bool visible) override {
    webview::WebView* panel = find_panel(app_);
    return panel ? panel->set_visible(visible) : no_panel();
  }
  std::optional<std::string> current_url() override {
    webview::WebView* panel = find_panel(app_);
    if (!panel) return std::nullopt;
    return panel->committed_url();
  }

 private:
  webview::App& app_;
};

}  // namespace

std::shared_ptr<PanelHost> make_app_panel_host(webview::App& app) { return std::make_shared<AppPanelHost>(app); }

}  // namespace orv::browser
