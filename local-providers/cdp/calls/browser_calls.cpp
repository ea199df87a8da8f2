// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local-providers/cdp/calls/browser_calls.hpp"

#include <algorithm>
#include <vector>

#include <boost/json.hpp>

#include "local-providers/cdp/browser/browser_lifecycle.hpp"
#include "local-providers/core/utf8.hpp"
#include "local-providers/runtime/race.hpp"
#include "local-providers/url/url.hpp"

namespace orv::browser {

namespace {

using boost::asio::awaitable;
using boost::json::object;
using boost::json::value;
using Kind = EngineErrorKind;
using Outcome = std::optional<Result<relay::BrowserResult>>;

// These limits are spelled out again in the header's refusal texts (kSelectorLength names 1024
// bytes, kTextLength 4096), so a changed number has to change in both places.
constexpr std::size_t kMaxSelector = 1024;
constexpr std::size_t kMaxText = 4096;
constexpr std::uint32_t kMaxPixels = 10000;
constexpr std::uint32_t kMaxRead = 131072;
constexpr std::uint32_t kMaxWait = 10000;

// Counts bytes, not characters: 1024 bytes pass and 1025 fail, so 600 two-byte letters (1200
// bytes) are refused.
Result<void> check_selector(std::string_view selector) {
  if (selector.empty() || selector.size() > kMaxSelector) return fail(Kind::InvalidRequest, kSelectorLength);
  return {};
}
// A missing selector passes, but one that is present and empty is refused like any other empty
// selector.
Result<void> check_optional_selector(const std::optional<std::string>& selector) {
  return selector ? check_selector(*selector) : Result<void>{};
}

// Built outside the coroutines (g++ 12 cannot keep a braced list's array in a
// coroutine frame).
value create_target_params() { return object{{"url", "about:blank"}}; }
// With "flatten" the attached tab's commands travel over this same wire, told apart by their
// session id.
value attach_params(std::string target) { return object{{"targetId", std::move(target)}, {"flatten", true}}; }

// The tab the assistant works in: the remembered one while Chrome still lists
// it, else the first page tab (a new blank one when there is none), attached
// and remembered. The caller holds the session's page lock.
awaitable<Result<AttachedPage>> find_page(CdpSession& session) {
  // Chrome is asked on every call, because a tab can be closed between two calls and the
  // remembered one would then be stale.
  auto targets = co_await send_cdp_command(session, "Target.getTargets", value(object()));
  if (!targets) co_return std::unexpected(std::move(targets.error()));
  std::vector<std::string> pages;
  // A reply without a "targetInfos" array counts as no pages, so a blank tab is made instead of
  // the call failing.
  const value* infos = targets->is_object() ? targets->as_object().if_contains("targetInfos") : nullptr;
  if (infos != nullptr && infos->is_array()) {
    for (const auto& element : infos->as_array()) {
      if (auto id = page_target_id(element)) pages.push_back(std::move(*id));
    }
  }
  // A remembered tab that is still listed keeps the session id from its first attach; it is not
  // attached a second time.
  if (session.page && std::find(pages.begin(), pages.end(), session.page->target_id) != pages.end()) {
    co_return *session.page;
  }
  std::string target;
  if (!pages.empty()) {
    target = pages.front();
  } else {
    auto made = co_await send_cdp_command(session, "Target.createTarget", create_target_params());
    if (!made) co_return std::unexpected(std::move(made.error()));
    const value* id = made->is_object() ? made->as_object().if_contains("targetId") : nullptr;
    if (id == nullptr || !id->is_string()) co_return fail(Kind::Protocol, kNoPageMade);
    target = std::string(id->as_string());
  }
  auto attached = co_await send_cdp_command(session, "Target.attachToTarget", attach_params(target));
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  const value* page_session = attached->is_object() ? attached->as_object().if_contains("sessionId") : nullptr;
  if (page_session == nullptr || !page_session->is_string()) co_return fail(Kind::Protocol, kNoPageSession);
  // Stored only once both ids are known, so a failed create or attach leaves the earlier value and
  // the next call searches again. The target can be moved here because attach_params received its
  // own copy.
  session.page = AttachedPage{std::move(target), std::string(page_session->as_string())};
  co_return *session.page;
}

// The page lookup and the action, under the session's page lock.
awaitable<Result<relay::BrowserResult>> run_action(std::shared_ptr<CdpSession> session, const LocalBrowser& browser,
                                                   const relay::BrowserCall& call, const CallLimits& limits,
                                                   rt::Clock& clock) {
  // Held until this coroutine ends, so the attached page cannot be swapped while the action works
  // on it. The shared_ptr parameter keeps the session alive for that time, even if a stop takes it
  // out of the handle.
  auto page_guard = co_await session->page_lock.lock();
  if (!page_guard) co_return fail(Kind::Unavailable, cdp::kBrowserClosed);
  auto page = co_await find_page(*session);
  if (!page) co_return std::unexpected(std::move(page.error()));
  SessionCommands commands(*session);
  // The pin callback gets a plain pointer, which stays valid because the `session` parameter lives
  // in this coroutine's frame until the action has finished.
  CdpSession* pinned = session.get();
  cdp::ActionPage action{commands, page->session_id, browser.resolver, clock, limits.steps,
                         [pinned](std::string host, std::vector<cdp::IpAddress> addresses) {
                           pin_checked_host(*pinned, std::move(host), std::move(addresses));
                         }};
  // Awaited here rather than handed back, since `action` refers to `commands` and other locals
  // that must outlive it.
  co_return co_await cdp::perform_browser_action(action, call);
}

// `acting` is cleared however the call ends, a dropped task included; a call
// that reached its end logs its entry in the same update.
class ActingMark {
 public:
  ActingMark(LocalBrowser& browser, std::string tool) : browser_(browser) { set_browser_acting(browser_, tool); }
  ActingMark(const ActingMark&) = delete;
  ActingMark& operator=(const ActingMark&) = delete;
  // Runs on early returns and when the coroutine is destroyed while suspended; after finish() it
  // publishes nothing more.
  ~ActingMark() {
    if (!finished_) set_browser_acting(browser_, std::nullopt);
  }
  void finish(BrowserLogEntry entry) {
    finished_ = true;
    finish_browser_action(browser_, std::move(entry));
  }

 private:
  LocalBrowser& browser_;
  bool finished_ = false;
};

}  // namespace

awaitable<Result<value>> SessionCommands::command(std::string method, object params,
                                                  std::optional<std::string> session_id) {
  co_return co_await send_cdp_command(session_, std::move(method), value(std::move(params)), std::move(session_id));
}

// Looks only at the input and stops at the first broken limit: typing 5000 bytes with an empty
// selector reports the selector, not the text.
Result<void> check_call_limits(const relay::BrowserCall& call) {
  return std::visit(
      [](const auto& input) -> Result<void> {
        using Input = std::decay_t<decltype(input)>;
        if constexpr (std::is_same_v<Input, relay::NavigateInput>) {
          // Only the error matters here. The check gets just the URL text; the host lookup needs
          // the resolver, which run_action passes to the action.
          auto checked = cdp::check_public_url(input.url);
          if (!checked) return std::unexpected(std::move(checked.error()));
          return {};
        } else if constexpr (std::is_same_v<Input, relay::SelectorInput>) {
          return check_selector(input.selector);
        } else if constexpr (std::is_same_v<Input, relay::TypeInput>) {
          if (auto ok = check_selector(input.selector); !ok) return ok;
          if (input.text.size() > kMaxText) return fail(Kind::InvalidRequest, kTextLength);
          return {};
        } else if constexpr (std::is_same_v<Input, relay::ScrollInput>) {
          if (input.pixels < 1 || input.pixels > kMaxPixels) return fail(Kind::InvalidRequest, kScrollRange);
          return {};
        } else if constexpr (std::is_same_v<Input, relay::ReadInput>) {
          if (auto ok = check_optional_selector(input.selector); !ok) return ok;
          if (input.max_bytes < 1 || input.max_bytes > kMaxRead) return fail(Kind::InvalidRequest, kReadRange);
          return {};
        } else if constexpr (std::is_same_v<Input, relay::WaitInput>) {
          if (auto ok = check_optional_selector(input.selector); !ok) return ok;
          if (input.timeout_ms < 1 || input.timeout_ms > kMaxWait) return fail(Kind::InvalidRequest, kWaitRange);
          return {};
        } else {
          // Inputs with no branch above pass unchecked, so a new input type that has limits needs
          // its own branch.
          return {};
        }
      },
      call.input);
}

std::string call_log_detail(const relay::BrowserCall& call) {
  return std::visit(
      [](const auto& input) -> std::string {
        using Input = std::decay_t<decltype(input)>;
        if constexpr (std::is_same_v<Input, relay::NavigateInput>) {
          // Only the host name is shown, which keeps the path and query out of the log; a URL that
          // does not parse gives an empty detail.
          auto parsed = url::parse(input.url);
          return parsed ? std::string(parsed->hostname()) : std::string();
        } else if constexpr (std::is_same_v<Input, relay::SelectorInput>) {
          return input.selector;
        } else if constexpr (std::is_same_v<Input, relay::TypeInput>) {
          // The typed text itself stays out of the log, only its length is shown: selector "#q"
          // with "привет" gives "#q (6 симв.)", although the text is 12 bytes.
          return input.selector + " (" + std::to_string(utf8::scalar_count(input.text)) + " симв.)";
        } else if constexpr (std::is_same_v<Input, relay::ScrollInput>) {
          return std::to_string(input.pixels) + " px";
        } else if constexpr (std::is_same_v<Input, relay::ReadInput> || std::is_same_v<Input, relay::WaitInput>) {
          return input.selector.value_or(std::string());
        } else {
          return std::string();
        }
      },
      call.input);
}

std::optional<std::string> page_target_id(const value& element) {
  const auto* fields = element.if_object();
  if (fields == nullptr) return std::nullopt;
  const value* type = fields->if_contains("type");
  const value* id = fields->if_contains("targetId");
  // Chrome also lists targets such as workers and embedded frames; only those of type "page" are
  // tabs that can be worked in.
  if (type == nullptr || !type->is_string() || type->as_string() != "page") return std::nullopt;
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::string(id->as_string());
}

awaitable<Outcome> execute_browser_call(std::shared_ptr<LocalBrowser> browser, const relay::BrowserCall& call,
                                        const CallLimits& limits) {
  // Checked before the lock, so a malformed call is refused at once, without queueing and without
  // a log entry.
  if (auto ok = check_call_limits(call); !ok) co_return Outcome(std::unexpected(std::move(ok.error())));
  rt::Clock& clock = limits.clock != nullptr ? *limits.clock : rt::real_clock();

  // `turn` keeps the action lock until this coroutine ends, which is what makes calls run one
  // after another.
  auto turn = co_await browser->action_lock.lock_for(limits.lock_wait, clock);
  if (!turn) {
    if (turn.error() == rt::WaitError::Cancelled) co_return std::nullopt;
    co_return Outcome(fail(Kind::Unavailable, kBrowserBusy));
  }
  // From here every raise ends the call: a take-over between the state
  // check and the mark below is seen too.
  auto interrupts = browser->interrupts.subscribe();
  // Copied out under the handle's mutex, which is free again before the waits below.
  auto session = current_session(*browser);
  if (!session) co_return Outcome(fail(Kind::ToolDenied, kBrowserNotOpen));
  // A session also exists during a take-over, so having one is not enough; every status but Ready
  // is refused here.
  if (browser_state_snapshot(*browser).state != BrowserStatus::Ready) {
    co_return Outcome(fail(Kind::ToolDenied, kTakenOver));
  }

  const std::string tool(relay::browser_tool_name(call.tool()));
  // Declared after `turn` and so destroyed before it: `acting` is cleared before the next call can
  // get the lock and set its own.
  ActingMark mark(*browser, tool);
  // The action's limit starts here and leaves out the wait for the lock, so with the defaults a
  // call may take up to 30 s queueing and then 30 s acting.
  auto raced = co_await rt::race(
      rt::with_timeout(run_action(std::move(session), *browser, call, limits, clock), limits.action, clock),
      interrupts.changed());
  // This stands when the interrupt wins the race; the branch for a finished or timed-out action
  // overwrites it.
  Result<relay::BrowserResult> outcome = fail(Kind::ToolDenied, kPersonStopped);
  if (raced.index() == 0) {
    auto& timed = std::get<0>(raced);
    if (timed) {
      // `timed` wraps the action's own Result, so an error from the action passes through
      // unchanged and is not mistaken for a timeout.
      outcome = std::move(*timed);
    } else if (timed.error() == rt::WaitError::Cancelled) {
      // Leaves before mark.finish, so a cancelled call adds no log entry and the mark's destructor
      // clears `acting`.
      co_return std::nullopt;
    } else {
      outcome = fail(Kind::Unavailable, kActionTooLong);
    }
  } else if (const auto& changed = std::get<1>(raced); !changed && changed.error() == rt::WaitError::Cancelled) {
    co_return std::nullopt;
  }
  // Failures, timeouts and interruptions are logged too, with ok false; calls refused before the
  // mark was set leave no entry.
  mark.finish(BrowserLogEntry{tool, call_log_detail(call), outcome.has_value()});
  co_return Outcome(std::move(outcome));
}

awaitable<void> run_browser_call(std::shared_ptr<LocalBrowser> browser, const relay::BrowserCall& call,
                                 std::shared_ptr<relay::AnswerSink> sink, const CallLimits& limits) {
  auto outcome = co_await execute_browser_call(std::move(browser), call, limits);
  // An empty optional means cancelled, which is different from an error: the sink is left
  // untouched.
  if (!outcome) co_return;
  if (*outcome) {
    relay::AnswerBody body{relay::AnswerBody::Browser{std::move(**outcome)}};
    finish_request(*sink, body);
  } else {
    finish_request(*sink, relay::engine_error_to_answer(outcome->error()));
  }
}

rt::TaskHandle<void> spawn_browser_call(rt::Runtime& runtime, std::shared_ptr<LocalBrowser> browser,
                                        relay::BrowserCall call, std::shared_ptr<relay::AnswerSink> sink,
                                        CallLimits limits) {
  // The lambda owns the call and limits that run_browser_call reads by reference. A coroutine
  // lambda reaches its captures through the lambda object, so that object must live until the task
  // ends.
  return runtime.spawn([browser = std::move(browser), call = std::move(call), sink = std::move(sink),
                        limits = std::move(limits)]() -> awaitable<void> {
    co_await run_browser_call(browser, call, sink, limits);
  });
}

namespace {

class LocalRelayBrowser final : public relay::RelayBrowser {
 public:
  // The runtime is kept by reference and must outlive this object; the same holds for a clock set
  // in `limits`, which is a plain pointer.
  LocalRelayBrowser(rt::Runtime& runtime, std::shared_ptr<LocalBrowser> browser, CallLimits limits)
      : runtime_(runtime), browser_(std::move(browser)), limits_(std::move(limits)) {}
  relay::AbortCall spawn_browser_call(relay::BrowserCall call, std::shared_ptr<relay::AnswerSink> sink) override {
    // Qualified because this method's name hides the free function. Each task gets its own copy of
    // the limits.
    auto task = browser::spawn_browser_call(runtime_, browser_, std::move(call), std::move(sink), limits_);
    // The task handle goes out of scope here, so the returned function holds an abort handle of
    // its own to reach the task later.
    return [abort = task.abort_handle()] { abort.abort(); };
  }

 private:
  rt::Runtime& runtime_;
  std::shared_ptr<LocalBrowser> browser_;
  CallLimits limits_;
};

}  // namespace

std::shared_ptr<relay::RelayBrowser> make_relay_browser(rt::Runtime& runtime, std::shared_ptr<LocalBrowser> browser,
                                                        CallLimits limits) {
  return std::make_shared<LocalRelayBrowser>(runtime, std::move(browser), std::move(limits));
}

}  // namespace orv::browser
