// The in-app browser panel's rules, apart from any window: the rectangle the
// page asks for, the control messages, which addresses the panel loads, and
// the events it sends the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "local-providers/core/error.hpp"
#include "local-providers/core/json.hpp"
#include "platform/webview/app.hpp"

namespace orv::browser {

inline constexpr std::string_view kPanelLabel = "browser";
inline constexpr std::string_view kMainLabel = "main";

inline constexpr std::string_view kOnlyWebPages = "only http and https pages open";
inline constexpr std::string_view kRectangleOutOfRange = "the browser's rectangle is out of range";
inline constexpr std::string_view kMainWindowGone = "the main window is gone";
inline constexpr std::string_view kCouldNotDoThat = "the browser could not do that";
inline constexpr std::string_view kAskingPageGone = "the page that asked for this browser is gone";
inline constexpr std::string_view kNotOpen = "the browser is not open";
inline constexpr std::string_view kCouldNotOpen = "the browser could not be opened";

// The largest scale factor and the largest side or offset in physical pixels.
inline constexpr double kMaxScale = 8;
inline constexpr double kMaxPhysical = 16384;

// A rectangle in the page's CSS pixels, relative to the main window, with the
// page's device pixel ratio.
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1;
};

// {"x","y","width","height","scale"} (all five, no other key) or an array of
// the five numbers in that order; every one a JSON number.
std::optional<Bounds> read_bounds(const json::Value& value);

// The rectangle in physical pixels: scale finite, above 0 and at most 8; each
// of x, y, width and height times scale, rounded half away from zero, within
// 0 to 16384. Fails with invalid_request "the browser's rectangle is out of
// range".
Result<webview::Rect> physical_rect(const Bounds& bounds);

enum class Action { Navigate, Back, Forward, Reload, SetBounds, Show, Hide, External, Close };

struct Control {
  Action action = Action::Close;
  std::string url;  // Navigate
  Bounds bounds;    // SetBounds
};

// {"action": NAME} with only that action's own fields: "url" (a string) for
// "navigate", "bounds" for "bounds", none for the others.
std::optional<Control> read_control(const json::Value& value);

// The address in the normal form the panel loads when it is an http or https
// page with a host and no credentials; none otherwise.
std::optional<std::string> page_address(std::string_view url);

// The panel's navigation decision: only web pages load.
bool panel_may_load(std::string_view url);

// {"kind":"loading"|"loaded","url":URL}, compact.
std::string panel_event(const webview::PageLoadEvent& event);

}  // namespace orv::browser
