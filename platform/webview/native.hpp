// Raw GTK and WebKit handles of the framework layer's objects, for code that
// must reach what the layer does not wrap (tests, later platform services).
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/webview/app.hpp"

namespace orv::webview {

WebKitWebContext* native_context(App& app) noexcept;
WebKitWebView* native_webview(WebView& webview) noexcept;
GtkWindow* native_window(Window& window) noexcept;

}  // namespace orv::webview
