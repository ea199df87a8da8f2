// The assistant's browser calls as they arrive over the relay: the value
// limits of every tool (checked before anything waits), one call at a time
// behind the action lock, the local browser open and in the assistant's
// hands, the running tool shown in the state, the tab found or opened and
// attached, the action under its time limit raced against the person's
// take-over or stop, one log entry, and exactly one answer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "local-providers/cdp/actions/browser_actions.hpp"
#include "local-providers/cdp/browser/local_browser.hpp"
#include "local-providers/core/error.hpp"
#include "local-providers/relay/client/answers.hpp"
#include "local-providers/relay/client/records.hpp"
#include "local-providers/relay/session/relay_state.hpp"
#include "local-providers/runtime/clock.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv::browser {

// The DevTools commands of the actions over a session's wire.
class SessionCommands final : public cdp::CdpCommands {
 public:
  explicit SessionCommands(CdpSession& session) : session_(session) {}
  boost::asio::awaitable<Result<boost::json::value>> command(std::string method, boost::json::object params,
                                                             std::optional<std::string> session_id) override;

 private:
  CdpSession& session_;
};

inline constexpr std::string_view kBrowserBusy = "the local browser is busy";
inline constexpr std::string_view kTakenOver = "the person has taken over the local browser";
inline constexpr std::string_view kActionTooLong = "the browser action took too long";
inline constexpr std::string_view kPersonStopped = "the person stopped the assistant in the local browser";
inline constexpr std::string_view kNoPageMade = "the browser made no page";
inline constexpr std::string_view kNoPageSession = "the browser gave no page session";

inline constexpr std::string_view kSelectorLength = "the selector is empty or longer than 1024 bytes";
inline constexpr std::string_view kTextLength = "the text is longer than 4096 bytes";
inline constexpr std::string_view kScrollRange = "scroll between 1 and 10000 pixels";
inline constexpr std::string_view kReadRange = "read between 1 and 131072 bytes";
inline constexpr std::string_view kWaitRange = "wait between 1 and 10000 ms";

struct CallLimits {
  std::chrono::milliseconds lock_wait{30000};  // for the action lock
  std::chrono::milliseconds action{30000};     // from the page lookup to the action's end
  cdp::ActionLimits steps;
  rt::Clock* clock = nullptr;  // none: the real clock
};

// The first value limit the call's input breaks, as invalid_request.
Result<void> check_call_limits(const relay::BrowserCall& call);

// What the log shows of a call (before the cut to 80 characters).
std::string call_log_detail(const relay::BrowserCall& call);

// The "targetId" of one element of "targetInfos" when it is a page.
std::optional<std::string> page_target_id(const boost::json::value& element);

// The whole call: its result, or the error its answer carries. None when the
// task was dropped (a cancel): nothing is answered then. The call and the
// limits are read by reference: they must outlive the wait (the spawned task
// keeps its own).
boost::asio::awaitable<std::optional<Result<relay::BrowserResult>>> execute_browser_call(
    std::shared_ptr<LocalBrowser> browser, const relay::BrowserCall& call, const CallLimits& limits);

// execute_browser_call, answered through `sink`.
boost::asio::awaitable<void> run_browser_call(std::shared_ptr<LocalBrowser> browser, const relay::BrowserCall& call,
                                              std::shared_ptr<relay::AnswerSink> sink, const CallLimits& limits);

rt::TaskHandle<void> spawn_browser_call(rt::Runtime& runtime, std::shared_ptr<LocalBrowser> browser,
                                        relay::BrowserCall call, std::shared_ptr<relay::AnswerSink> sink,
                                        CallLimits limits = {});

// The relay's side of the local browser: every call runs as its own task on
// `runtime` against `browser`.
std::shared_ptr<relay::RelayBrowser> make_relay_browser(rt::Runtime& runtime, std::shared_ptr<LocalBrowser> browser,
                                                        CallLimits limits = {});

}  // namespace orv::browser
