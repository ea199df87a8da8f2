// The panel on the framework's child webviews: a second webview over the
// window `main`, found by its label "browser".
#pragma once

#include <memory>

#include "app/browser/panel.hpp"

namespace orv::webview {
class App;
}

namespace orv::browser {

// `app` outlives it; main thread only.
std::shared_ptr<PanelHost> make_app_panel_host(webview::App& app);

}  // namespace orv::browser
