// One browser tool call carried out in the tab the assistant works in: the
// DevTools commands it sends on that tab's session, the guard that the tab
// shows a public page (or about:blank) before anything else is done, and the
// result the relay sends back.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "local-providers/cdp/tools/page_guard.hpp"
#include "local-providers/core/error.hpp"
#include "local-providers/relay/client/answers.hpp"
#include "local-providers/relay/client/records.hpp"
#include "local-providers/runtime/clock.hpp"

namespace orv::cdp {

inline constexpr std::string_view kNoElement = "no element matches the selector";
inline constexpr std::string_view kNotVisible = "the element is not visible";
inline constexpr std::string_view kNoPoint = "the page gave no point to click";
inline constexpr std::string_view kSensitiveField = "the assistant does not type into password or card fields";
inline constexpr std::string_view kCannotTakeText = "the element cannot take text";
inline constexpr std::string_view kNoScreenshot = "the browser sent no screenshot";
inline constexpr std::string_view kMalformedScreenshot = "the browser's screenshot is malformed";
inline constexpr std::string_view kScreenshotTooLarge = "the screenshot is larger than 1 MiB";
inline constexpr std::string_view kScriptFailed = "the selector is not valid CSS";
inline constexpr std::string_view kNoPageUrl = "the page did not say where it is";
inline constexpr std::string_view kPageNotPublic = "the page is not a public http or https page";
inline constexpr std::string_view kPageDidNotOpen = "the page did not open: ";

// How the actions reach Chrome: one DevTools command and its answer's result
// (null when the answer has none), or the wire's error. Commands to a tab
// carry its DevTools session id.
class CdpCommands {
 public:
  virtual ~CdpCommands() = default;
  virtual boost::asio::awaitable<Result<boost::json::value>> command(std::string method, boost::json::object params,
                                                                     std::optional<std::string> session_id) = 0;
};

struct ActionLimits {
  std::chrono::milliseconds navigate_load{20000};  // the wait for "complete" after a navigation
  std::chrono::milliseconds input_load{3000};      // ... after a click or a submitting type
  std::chrono::milliseconds poll{100};
  std::size_t title_bytes = 1024;
  std::size_t error_text_bytes = 200;
  std::size_t screenshot_base64_chars = 1398104;  // the base64 length of 1 MiB
  std::size_t screenshot_bytes = 1048576;
};

// Holds the browser's connections to `host` to the addresses the guard has
// just checked, so that a second lookup cannot turn the name private.
using PinCheckedHost = std::function<void(std::string host, std::vector<IpAddress> addresses)>;

// The tab an action works in and what it works with.
struct ActionPage {
  CdpCommands& cdp;
  std::string session_id;
  const HostResolver& resolver;
  rt::Clock& clock;
  ActionLimits limits;
  PinCheckedHost pin;  // may be empty
};

// The tool's work; its url and title come from read_page_info.
boost::asio::awaitable<Result<relay::BrowserResult>> perform_browser_action(const ActionPage& page,
                                                                            const relay::BrowserCall& call);

// Where the tab is: its url as the page reports it and its title (cut to
// title_bytes). A tab that shows neither about:blank nor a public http or
// https page is refused with tool_denied.
boost::asio::awaitable<Result<relay::BrowserResult>> read_page_info(const ActionPage& page);

// Until the document is complete or `limit` has passed; never fails.
boost::asio::awaitable<void> wait_page_ready(const ActionPage& page, std::chrono::milliseconds limit);

// The expression's value (returned by value). A script that throws is
// invalid_request "the selector is not valid CSS"; the exception's own text
// is written to standard error.
boost::asio::awaitable<Result<boost::json::value>> evaluate_script(const ActionPage& page, std::string expression);

// Key down (with `text` when given) and key up of one key.
boost::asio::awaitable<Result<void>> press_key(const ActionPage& page, std::string_view key,
                                               std::optional<std::string_view> text, int virtual_key_code);

// The text whole when it fits in `limit` bytes, else cut at the last UTF-8
// character boundary within it; the flag tells whether it was cut.
std::pair<std::string, bool> cut_at_char_boundary(std::string_view text, std::size_t limit);

}  // namespace orv::cdp
