// g++ 12 warns about the coroutine frames' own operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "local-providers/cdp/actions/browser_actions.hpp"

#include <cstdio>

#include <boost/json.hpp>

#include "local-providers/cdp/actions/page_scripts.hpp"
#include "local-providers/core/base64.hpp"

namespace orv::cdp {

namespace {

using boost::asio::awaitable;
using boost::json::object;
using boost::json::value;
using Kind = EngineErrorKind;

// The returned std::unexpected converts to a Result of any value type, so every action can
// co_return it directly.
std::unexpected<EngineError> refuse(Kind kind, std::string_view message) { return fail(kind, message); }

// A key that is present with a JSON null gives a pointer to a null value; only a missing key or a
// non-object gives nullptr.
const value* member(const value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (o == nullptr) return nullptr;
  return o->if_contains(key);
}

const boost::json::string* string_member(const value& v, std::string_view key) {
  const value* m = member(v, key);
  return m != nullptr ? m->if_string() : nullptr;
}

// A JSON number as a double, integers included.
std::optional<double> number_of(const value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* d = v->if_double()) return *d;
  if (const auto* i = v->if_int64()) return static_cast<double>(*i);
  if (const auto* u = v->if_uint64()) return static_cast<double>(*u);
  return std::nullopt;
}

// The command parameters, built outside the coroutines (g++ 12 cannot keep
// a braced list's array in a coroutine frame).
object url_params(std::string url) { return object{{"url", std::move(url)}}; }
// One shape serves the move, the press and the release. The coordinates are those of the viewport,
// in CSS pixels.
object mouse_params(std::string_view type, double x, double y) {
  return object{{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
}
object text_params(std::string_view text) { return object{{"text", text}}; }
// Keeps the picture to the visible part of the page, which also bounds its size.
object capture_params(int quality) {
  return object{{"format", "jpeg"}, {"quality", quality}, {"captureBeyondViewport", false}};
}
// returnByValue makes the answer carry the value itself instead of a handle to an object, which
// evaluate_script relies on. Promises are not awaited, so a page script must give its result
// synchronously.
object evaluate_params(std::string expression) {
  return object{{"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", false}};
}
// The same name is sent as "key" and "code", which fits keys such as Enter and Backspace where the
// two agree. A letter would not do: "a" has the code "KeyA".
object key_params(std::string_view type, std::string_view key, int code) {
  return object{{"type", type}, {"key", key}, {"code", key}, {"windowsVirtualKeyCode", code}};
}
std::string call_with_selector(std::string_view script, std::string_view selector) {
  return script_call(script, {value(selector)});
}
std::string scroll_call(std::int64_t dy) { return script_call(kScrollScript, {value(dy)}); }
// No selector is passed as JSON null, so the script gets two arguments in either case.
std::string read_call(const std::optional<std::string>& selector, std::uint32_t limit) {
  return script_call(kReadScript, {selector ? value(*selector) : value(nullptr), value(limit)});
}

// Adds the page's session id, which directs the command to this page among those on the
// connection.
awaitable<Result<value>> page_command(const ActionPage& page, std::string method, object params) {
  co_return co_await page.cdp.command(std::move(method), std::move(params), page.session_id);
}

awaitable<void> sleep(const ActionPage& page, std::chrono::milliseconds d) {
  (void)co_await page.clock.sleep_for(d);
}

// The url and title read afterwards, with the fields the action set.
awaitable<Result<relay::BrowserResult>> finish_with_info(const ActionPage& page, relay::BrowserResult extra) {
  // Reading again matters because the action may have led to another page. Its address is checked
  // anew, so ending on a page that is not public gives an error instead of its title.
  auto info = co_await read_page_info(page);
  if (!info) co_return std::unexpected(std::move(info.error()));
  extra.url = std::move(info->url);
  extra.title = std::move(info->title);
  co_return extra;
}

// The order is check, pin, open: the address is resolved and checked before the browser hears of
// it, and the pin is set before the load can begin.
awaitable<Result<relay::BrowserResult>> navigate(const ActionPage& page, const relay::NavigateInput& input) {
  auto checked = co_await check_public_host_addresses(input.url, page.resolver);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if (page.pin && !checked->addresses.empty()) {
    page.pin(std::string(checked->url.hostname()), std::move(checked->addresses));
  }
  // Sends the address as it was parsed for the check, not the caller's text, so the browser opens
  // what was checked.
  auto answer = co_await page_command(page, "Page.navigate", url_params(checked->url.href()));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A load that fails, for instance on a refused connection, still comes as a successful answer
  // with "errorText" in it, so the test above does not catch it.
  if (const auto* error_text = string_member(*answer, "errorText")) {
    const auto cut = cut_at_char_boundary(*error_text, page.limits.error_text_bytes);
    co_return refuse(Kind::Unavailable, std::string(kPageDidNotOpen) + cut.first);
  }
  // Gives no result: a page still loading at the limit is reported as it stands.
  co_await wait_page_ready(page, page.limits.navigate_load);
  relay::BrowserResult fields;
  co_return co_await finish_with_info(page, std::move(fields));
}

awaitable<Result<relay::BrowserResult>> click(const ActionPage& page, const relay::SelectorInput& input) {
  // Read only for its check: the page may have moved since the last action, and nothing is clicked
  // on one that is not public. Typing and waiting begin the same way.
  if (auto guard = co_await read_page_info(page); !guard) co_return std::unexpected(std::move(guard.error()));
  auto point = co_await evaluate_script(page, call_with_selector(kPointScript, input.selector));
  if (!point) co_return std::unexpected(std::move(point.error()));
  if (point->is_null()) co_return refuse(Kind::InvalidRequest, kNoElement);
  const value* visible = member(*point, "visible");
  // Anything but a true boolean counts as not visible, a missing member included.
  if (visible == nullptr || !visible->is_bool() || !visible->get_bool()) {
    co_return refuse(Kind::InvalidRequest, kNotVisible);
  }
  // A whole coordinate such as 120 can arrive as an integer and 120.5 as a double; number_of takes
  // both.
  const auto x = number_of(member(*point, "x"));
  const auto y = number_of(member(*point, "y"));
  if (!x || !y) co_return refuse(Kind::Protocol, kNoPoint);
  // The order makes the click: the pointer arrives first, so that hover handlers run, then the
  // button goes down and up at the same point.
  static constexpr std::string_view kMouseSteps[] = {"mouseMoved", "mousePressed", "mouseReleased"};
  for (std::string_view type : kMouseSteps) {
    auto sent = co_await page_command(
        page, "Input.dispatchMouseEvent",
        mouse_params(type, *x, *y));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  // The click may have started a load, which gets a bounded time before the url and title are
  // read.
  co_await wait_page_ready(page, page.limits.input_load);
  relay::BrowserResult fields;
  co_return co_await finish_with_info(page, std::move(fields));
}

// Focus comes first because the browser inserts text into whatever element has the focus. The
// script's verdict decides whether any input is sent at all.
awaitable<Result<relay::BrowserResult>> type_text(const ActionPage& page, const relay::TypeInput& input) {
  if (auto guard = co_await read_page_info(page); !guard) co_return std::unexpected(std::move(guard.error()));
  auto focus = co_await evaluate_script(page, call_with_selector(kFocusScript, input.selector));
  if (!focus) co_return std::unexpected(std::move(focus.error()));
  const auto* verdict = focus->if_string();
  if (verdict != nullptr && *verdict == "sensitive") co_return refuse(Kind::ToolDenied, kSensitiveField);
  if (verdict != nullptr && *verdict == "missing") co_return refuse(Kind::InvalidRequest, kNoElement);
  // Any other verdict, or a result that is not a string, is refused as well; only "ok" goes on.
  if (verdict == nullptr || *verdict != "ok") co_return refuse(Kind::InvalidRequest, kCannotTakeText);
  // Inserting an empty text would erase nothing, so it is sent as Backspace, virtual key 8, which
  // deletes the selection or the character before the caret.
  if (!input.text.empty()) {
    auto inserted = co_await page_command(page, "Input.insertText", text_params(input.text));
    if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  } else if (auto erased = co_await press_key(page, "Backspace", std::nullopt, 8); !erased) {
    co_return std::unexpected(std::move(erased.error()));
  }
  if (input.submit) {
    // The "\r" makes the key press produce a character as a real Enter does; 13 is its virtual key
    // code.
    if (auto entered = co_await press_key(page, "Enter", "\r", 13); !entered) {
      co_return std::unexpected(std::move(entered.error()));
    }
    co_await wait_page_ready(page, page.limits.input_load);
  }
  relay::BrowserResult fields;
  co_return co_await finish_with_info(page, std::move(fields));
}

// The url and title are read before scrolling and returned with the new position; they are not
// read again.
awaitable<Result<relay::BrowserResult>> scroll(const ActionPage& page, const relay::ScrollInput& input) {
  auto result = co_await read_page_info(page);
  if (!result) co_return result;
  // Widened to a signed 64-bit number before the sign changes, so an unsigned count cannot wrap:
  // 300 pixels up gives -300.
  const std::int64_t dy = input.direction == relay::ScrollDirection::Down ? std::int64_t{input.pixels}
                                                                          : -std::int64_t{input.pixels};
  auto y = co_await evaluate_script(page, scroll_call(dy));
  if (!y) co_return std::unexpected(std::move(y.error()));
  // A script result that is not a number is reported as position 0.
  result->scroll_y = number_of(&*y).value_or(0.0);
  co_return result;
}

awaitable<Result<relay::BrowserResult>> screenshot(const ActionPage& page) {
  auto result = co_await read_page_info(page);
  if (!result) co_return result;
  static constexpr int kQualities[] = {70, 35};
  // The second, coarser quality is tried only when the first picture is too large. When both are,
  // the loop runs out and the action is refused.
  for (int quality : kQualities) {
    auto shot = co_await page_command(
        page, "Page.captureScreenshot",
        capture_params(quality));
    if (!shot) co_return std::unexpected(std::move(shot.error()));
    const auto* data = string_member(*shot, "data");
    if (data == nullptr) co_return refuse(Kind::Protocol, kNoScreenshot);
    // Tested on the text first, which spares decoding a picture that is too large. Base64 takes 4
    // characters for 3 bytes, so 3000 bytes come as 4000 characters.
    if (data->size() > page.limits.screenshot_base64_chars) continue;
    auto image = base64_decode(*data);
    if (!image) co_return refuse(Kind::Protocol, kMalformedScreenshot);
    if (image->size() > page.limits.screenshot_bytes) continue;
    // Keeps the base64 text, not the decoded bytes; decoding served only to validate and measure
    // the picture.
    result->image_jpeg = std::string(*data);
    co_return result;
  }
  co_return refuse(Kind::InvalidRequest, kScreenshotTooLarge);
}

awaitable<Result<relay::BrowserResult>> read_dom(const ActionPage& page, const relay::ReadInput& input) {
  auto result = co_await read_page_info(page);
  if (!result) co_return result;
  auto read = co_await evaluate_script(page, read_call(input.selector, input.max_bytes));
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (read->is_null()) co_return refuse(Kind::InvalidRequest, kNoElement);
  const auto* text = string_member(*read, "text");
  // The script was given the same limit, but the byte limit is enforced again here, whatever the
  // script returned. A missing text reads as empty.
  auto cut = cut_at_char_boundary(text != nullptr ? std::string_view(*text) : std::string_view(), input.max_bytes);
  const value* page_cut = member(*read, "cut");
  result->text = std::move(cut.first);
  // Either cut counts. When the script has already shortened the text to fit, the cut here reports
  // false and only the page's flag tells of it.
  result->truncated = cut.second || (page_cut != nullptr && page_cut->is_bool() && page_cut->get_bool());
  co_return result;
}

// With a selector, polls until the element is found or the time is up; running out of time is a
// normal result with found = false, not an error.
awaitable<Result<relay::BrowserResult>> wait_for(const ActionPage& page, const relay::WaitInput& input) {
  if (auto guard = co_await read_page_info(page); !guard) co_return std::unexpected(std::move(guard.error()));
  const auto timeout = std::chrono::milliseconds(input.timeout_ms);
  relay::BrowserResult extra;
  if (input.selector) {
    const auto deadline = page.clock.now() + timeout;
    const std::string probe = call_with_selector(kFoundScript, *input.selector);
    for (;;) {
      auto found = co_await evaluate_script(page, probe);
      // evaluate_script gives this kind when the script threw, as a malformed selector does, and
      // polling would not mend that. Other errors are ridden out until the deadline, since a page
      // may be changing just then.
      if (!found && found.error().kind == Kind::InvalidRequest) co_return std::unexpected(std::move(found.error()));
      if (found && found->is_bool() && found->get_bool()) {
        extra.found = true;
        break;
      }
      // Tested after the probe, so a timeout of 0 still looks once. The last probe may fall after
      // the deadline: with a timeout of 1000 ms and a poll of, say, 300 ms, it comes at about 1200
      // ms.
      if (page.clock.now() >= deadline) {
        extra.found = false;
        break;
      }
      co_await sleep(page, page.limits.poll);
    }
  } else {
    // Without a selector this is a plain pause for the whole timeout, and `found` is left unset.
    co_await sleep(page, timeout);
  }
  co_return co_await finish_with_info(page, std::move(extra));
}

}  // namespace

// The limit counts bytes, and the flag tells whether anything was removed. "aé" is 3 bytes, so a
// limit of 3 returns it whole with false, and a limit of 2 falls inside the é and gives "a" with
// true.
std::pair<std::string, bool> cut_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {std::string(text), false};
  std::string cut(text);
  truncate_at_char_boundary(cut, limit);
  return {std::move(cut), true};
}

// Separates three outcomes: the command failed (its error is passed on), the script threw
// (InvalidRequest), or the script gave a value.
awaitable<Result<value>> evaluate_script(const ActionPage& page, std::string expression) {
  auto answer = co_await page_command(
      page, "Runtime.evaluate",
      evaluate_params(std::move(expression)));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A script that throws still gets a successful answer; only this member tells it apart.
  if (const value* details = member(*answer, "exceptionDetails")) {
    // The answer names every failure of a script alike; the page's own words
    // go to the diagnostic output.
    const value* exception = member(*details, "exception");
    // An Error object carries a description. A thrown plain value such as a string may have none,
    // and the general text of the details is used then.
    const boost::json::string* said = exception != nullptr ? string_member(*exception, "description") : nullptr;
    if (said == nullptr) said = string_member(*details, "text");
    if (said != nullptr) {
      const std::string line = new_engine_error(Kind::InvalidRequest, *said).message;
      std::fprintf(stderr, "Orvesta Desktop: a page script failed: %s\n", line.c_str());
    }
    co_return fail(Kind::InvalidRequest, kScriptFailed);
  }
  const value* result = member(*answer, "result");
  const value* v = result != nullptr ? member(*result, "value") : nullptr;
  // An undefined result has no "value" member, so callers see null for undefined and for null
  // alike.
  co_return v != nullptr ? *v : value(nullptr);
}

// Serves both as the source of url and title and as the guard of the actions: it fails unless the
// current page is public or blank.
awaitable<Result<relay::BrowserResult>> read_page_info(const ActionPage& page) {
  auto info = co_await evaluate_script(page, std::string(kInfoScript));
  if (!info) co_return std::unexpected(std::move(info.error()));
  const auto* url = string_member(*info, "url");
  if (url == nullptr) co_return refuse(Kind::Protocol, kNoPageUrl);
  // The blank page has no host to resolve, so it passes without the check.
  if (*url != "about:blank") {
    auto checked = co_await check_public_host(std::string(*url), page.resolver);
    // Every failure of the check, whatever its kind, becomes the same ToolDenied, and the page's
    // title is not read out.
    if (!checked) co_return refuse(Kind::ToolDenied, kPageNotPublic);
  }
  const auto* title = string_member(*info, "title");
  relay::BrowserResult result;
  result.url = std::string(*url);
  if (title != nullptr) result.title = cut_at_char_boundary(*title, page.limits.title_bytes).first;
  co_return result;
}

// Returns on "complete" or at the limit without telling which. Script errors are ignored, because
// a page in the middle of a navigation may be unable to run one. A limit of 0 does not look at
// all.
awaitable<void> wait_page_ready(const ActionPage& page, std::chrono::milliseconds limit) {
  const auto deadline = page.clock.now() + limit;
  while (page.clock.now() < deadline) {
    auto state = co_await evaluate_script(page, std::string(kReadyScript));
    if (state && state->is_string() && state->get_string() == "complete") co_return;
    co_await sleep(page, page.limits.poll);
  }
}

// Sends the press and then the release, stopping at the first error.
awaitable<Result<void>> press_key(const ActionPage& page, std::string_view key, std::optional<std::string_view> text,
                                  int virtual_key_code) {
  object down = key_params("keyDown", key, virtual_key_code);
  // Text goes with the press only. Without it the key acts but types no character, as for
  // Backspace.
  if (text) down["text"] = *text;
  auto pressed = co_await page_command(page, "Input.dispatchKeyEvent", std::move(down));
  if (!pressed) co_return std::unexpected(std::move(pressed.error()));
  auto released = co_await page_command(
      page, "Input.dispatchKeyEvent",
      key_params("keyUp", key, virtual_key_code));
  if (!released) co_return std::unexpected(std::move(released.error()));
  co_return Result<void>{};
}

// The input must hold the alternative that belongs to the tool, since std::get throws on a
// mismatch instead of giving an error Result.
awaitable<Result<relay::BrowserResult>> perform_browser_action(const ActionPage& page, const relay::BrowserCall& call) {
  switch (call.tool()) {
    case relay::BrowserTool::Navigate: co_return co_await navigate(page, std::get<relay::NavigateInput>(call.input));
    case relay::BrowserTool::Click: co_return co_await click(page, std::get<relay::SelectorInput>(call.input));
    case relay::BrowserTool::Type: co_return co_await type_text(page, std::get<relay::TypeInput>(call.input));
    case relay::BrowserTool::Scroll: co_return co_await scroll(page, std::get<relay::ScrollInput>(call.input));
    case relay::BrowserTool::Screenshot: co_return co_await screenshot(page);
    case relay::BrowserTool::ReadDom: co_return co_await read_dom(page, std::get<relay::ReadInput>(call.input));
    case relay::BrowserTool::Wait: co_return co_await wait_for(page, std::get<relay::WaitInput>(call.input));
  }
  // Reached only by a value outside the listed tools. With no default case, the compiler can warn
  // when a new tool is not handled.
  co_return refuse(Kind::InvalidRequest, "the browser tool is unknown");
}

}  // namespace orv::cdp
