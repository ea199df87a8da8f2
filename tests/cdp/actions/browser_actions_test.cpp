// The actions against a scripted DevTools peer: what they send, in which
// order, and how they read what comes back, where real Chromium cannot be
// made to answer so (oversized or malformed screenshots, failing commands).
#include "local-providers/cdp/actions/browser_actions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "local-providers/runtime/runtime.hpp"

namespace orv::cdp {
namespace {

using boost::json::object;
using boost::json::value;
using Kind = EngineErrorKind;
using relay::BrowserCall;

// One command as the peer received it. Commands are recorded before they are answered, so a
// failing command appears in the log as well.
struct Sent {
  std::string method;
  object params;
  std::optional<std::string> session_id;
};

// Answers every command through `answer`; evaluations are answered by the
// tag of their script.
class ScriptedCdp final : public CdpCommands {
 public:
  // Must be set before the first command, because calling an empty std::function throws. It does
  // not see the session id; tests check that through sent().
  std::function<Result<value>(const std::string& method, const object& params)> answer;

  // The arguments are taken by value, so the coroutine frame owns them however long it takes to
  // run.
  boost::asio::awaitable<Result<value>> command(std::string method, object params,
                                                std::optional<std::string> session_id) override {
    {
      // The lock covers only the recording. The answer runs after it is released, so a scripted
      // answer may itself call sent() without a deadlock.
      std::lock_guard lock(mutex_);
      sent_.push_back({method, params, session_id});
    }
    co_return answer(method, params);
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Lists the commands in the order sent, with each evaluation named by its script, such as
  // Runtime.evaluate:info, so that a test can tell which script ran without comparing its source.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& s : sent()) {
      std::string name = s.method;
      if (name == "Runtime.evaluate") {
        const auto expression = s.params.at("expression").as_string();
        name += ":" + std::string(expression.subview(10, expression.find("*/") - 10));
      }
      out.push_back(name);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
};

// Wraps a value in the reply shape of Runtime.evaluate, where the script's value sits under
// result.value. The type stays "object" even for strings and null, so the tests depend on the
// value alone.
value evaluated(value v) { return object{{"result", object{{"type", "object"}, {"value", std::move(v)}}}}; }

// Cuts out the tag by the same rule as methods(), so answers and logs agree on names. `expression`
// is a local copy, so the view into it is turned into a string before returning.
std::string tag_of(const object& params) {
  const auto expression = params.at("expression").as_string();
  return std::string(expression.subview(10, expression.find("*/") - 10));
}

// A page at a public address whose scripts answer from `scripts` by tag.
std::function<Result<value>(const std::string&, const object&)> page_answers(
    std::map<std::string, std::function<Result<value>(const object&)>> scripts,
    std::function<Result<value>(const std::string&, const object&)> others = {}) {
  // The two arguments are moved into the returned function, which outlives this call. The lambdas
  // inside them often capture a test's locals by reference, so those locals must live until the
  // action has finished.
  return [scripts = std::move(scripts), others = std::move(others)](const std::string& method,
                                                                     const object& params) -> Result<value> {
    // Evaluations never reach `others`. A test can therefore make every other command fail while
    // the page's scripts still answer.
    if (method == "Runtime.evaluate") {
      const auto tag = tag_of(params);
      // A script given by the test goes first, so it can replace the built-in "info" and "ready"
      // answers too.
      if (auto found = scripts.find(tag); found != scripts.end()) return found->second(params);
      if (tag == "info") return evaluated(object{{"url", "https://a.fixture-host.com/"}, {"title", "Fixture"}});
      if (tag == "ready") return evaluated("complete");
      // A script nobody described answers null, which a click, for example, reads as no matching
      // element.
      return evaluated(nullptr);
    }
    // Without `others`, every remaining command succeeds with an empty reply, so a test only has
    // to describe the commands it cares about.
    if (others) return others(method, params);
    return value(object{});
  };
}

HostResolver public_names() {
  return [](std::string host,
            std::uint16_t) -> boost::asio::awaitable<std::expected<std::vector<IpAddress>, std::error_code>> {
    // The one name that leads to a private address: the top byte 0x0A is 10, the private 10/8
    // block. Every other host gets a public address, so no test depends on real name lookups.
    if (host == "intranet.corp.com") co_return std::vector<IpAddress>{IpAddress(std::uint32_t{0x0A000001})};
    co_return std::vector<IpAddress>{IpAddress(std::uint32_t{0x5DB8D822})};
  };
}

class ActionTest : public ::testing::Test {
 protected:
  // Runs a call against the fixture's own peer, with "page-session" as the session. Tests that
  // loop over cases build their own page around a fresh peer instead, so that one case's log does
  // not leak into the next.
  Result<relay::BrowserResult> run(BrowserCall call, ActionLimits limits = fast_limits()) {
    ActionPage page{cdp, "page-session", resolver, rt::real_clock(), limits, pin};
    return run_on(page, std::move(call));
  }
  // The call is named outside the coroutine: g++ 12 destroys an aggregate
  // temporary inside a co_await expression twice.
  Result<relay::BrowserResult> run_on(const ActionPage& page, BrowserCall call) {
    // The coroutine refers to `page` and `call` by reference. That holds because this function
    // blocks until the task is done, so both outlive it.
    return runtime.spawn([&]() -> boost::asio::awaitable<Result<relay::BrowserResult>> {
                    co_return co_await perform_browser_action(page, call);
                  })
        .wait_blocking()
        .value();
  }
  // Shortens only the waits, so that page loads which never settle cost milliseconds. The size
  // limits keep their defaults unless a test sets them.
  static ActionLimits fast_limits() {
    ActionLimits limits;
    limits.navigate_load = std::chrono::milliseconds(50);
    limits.input_load = std::chrono::milliseconds(20);
    limits.poll = std::chrono::milliseconds(1);
    return limits;
  }

  rt::Runtime runtime;
  ScriptedCdp cdp;
  HostResolver resolver = public_names();
  // Empty unless a test sets it. Navigation has to work without it, as the load error test does.
  PinCheckedHost pin;
};

TEST_F(ActionTest, ScreenshotQualitiesAndBounds) {
  // Limits: 16 base64 characters, 9 decoded bytes.
  struct Case {
    const char* name;
    std::optional<std::string> at70;  // none: no "data" string
    std::optional<std::string> at35;
    std::vector<int> qualities;       // the qualities asked for
    std::optional<std::string> image;
    std::optional<EngineError> error;
  };
  const auto too_large = new_engine_error(Kind::InvalidRequest, kScreenshotTooLarge);
  // Size decides on a retry, form does not. Sixteen characters just meet the text limit but decode
  // to 12 bytes, over the limit of 9, so quality 35 is tried. Malformed text fails at 70 without a
  // second capture: "/9j/4AA" is not a multiple of four, and in "/9j/4AB=" the B leaves a 1 in the
  // two bits that padding requires to be zero.
  const std::vector<Case> cases = {
      {"fits at once", "/9j/4AAQ", "AAAA", {70}, "/9j/4AAQ", {}},
      {"text too long, then fits", "AAAAAAAAAAAAAAAAAAAA", "/9j/", {70, 35}, "/9j/", {}},
      {"decoded too large, then fits", "AAAAAAAAAAAAAAAA", "/9j/", {70, 35}, "/9j/", {}},
      {"too large twice", "AAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAA", {70, 35}, {}, too_large},
      {"padding missing", "/9j/4AA", "AAAA", {70}, {}, new_engine_error(Kind::Protocol, kMalformedScreenshot)},
      {"unused bits set", "/9j/4AB=", "AAAA", {70}, {}, new_engine_error(Kind::Protocol, kMalformedScreenshot)},
      {"white space", "/9j/ 4AA", "AAAA", {70}, {}, new_engine_error(Kind::Protocol, kMalformedScreenshot)},
      {"url alphabet", "_9j-4AAQ", "AAAA", {70}, {}, new_engine_error(Kind::Protocol, kMalformedScreenshot)},
      {"no data", std::nullopt, "AAAA", {70}, {}, new_engine_error(Kind::Protocol, kNoScreenshot)},
  };
  for (const auto& c : cases) {
    ScriptedCdp local;
    std::vector<int> asked;
    local.answer = page_answers({}, [&](const std::string& method, const object& params) -> Result<value> {
      if (method != "Page.captureScreenshot") return value(object{});
      // as_int64 throws for a floating-point number, so the quality also has to be sent as an
      // integer.
      const int quality = static_cast<int>(params.at("quality").as_int64());
      asked.push_back(quality);
      // Any quality other than 70 gets the second image; the check of `asked` is what catches a
      // wrong number.
      const auto& data = quality == 70 ? c.at70 : c.at35;
      // A reply whose "data" is a number stands for a reply without an image, so the reader must
      // check the type and not just that the key is present.
      if (!data) return value(object{{"data", 7}});
      return value(object{{"data", *data}});
    });
    ActionLimits limits = fast_limits();
    limits.screenshot_base64_chars = 16;
    limits.screenshot_bytes = 9;
    ActionPage page{local, "s", resolver, rt::real_clock(), limits, {}};
    auto result = run_on(page, BrowserCall{relay::EmptyInput{}});
    // Compared before the outcome, since the number of captures matters as much as the image: a
    // needless retry would otherwise go unnoticed.
    EXPECT_EQ(asked, c.qualities) << c.name;
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(result->image_jpeg, c.image) << c.name;
      EXPECT_EQ(result->url, "https://a.fixture-host.com/");
      EXPECT_EQ(result->title, "Fixture");
    }
  }
}

TEST_F(ActionTest, FailingCaptureEndsTheScreenshotAtOnce) {
  int captures = 0;
  cdp.answer = page_answers({}, [&](const std::string& method, const object&) -> Result<value> {
    if (method == "Page.captureScreenshot") ++captures;
    // Every command that is not an evaluation fails here, while the info script still answers, so
    // the capture is what ends the action.
    return fail(Kind::Unavailable, "the browser refused Page.captureScreenshot: no");
  });
  auto result = run(BrowserCall{relay::EmptyInput{}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the browser refused Page.captureScreenshot: no");
  // Lower quality helps only against size. A refused capture would be refused again, so it is not
  // repeated, and the browser's message is passed on unchanged.
  EXPECT_EQ(captures, 1);
}

TEST_F(ActionTest, TheTabMustShowAPublicPageOrBlank) {
  struct Case {
    value info;
    std::optional<EngineError> error;
    std::string title;
  };
  const auto not_public = new_engine_error(Kind::ToolDenied, kPageNotPublic);
  // A missing title, or one that is not text, does not stop the action, but a missing address
  // does. Of the about: pages listed only about:blank passes. The intranet name looks public and
  // is refused only because of the address it resolves to, so the check has to resolve names as
  // well as read literal addresses.
  const std::vector<Case> cases = {
      {object{{"url", "about:blank"}, {"title", ""}}, {}, ""},
      {object{{"url", "about:blank"}}, {}, ""},
      {object{{"url", "https://a.fixture-host.com/x"}, {"title", 5}}, {}, ""},
      {object{{"url", "http://127.0.0.1:8080/"}, {"title", "t"}}, not_public, ""},
      {object{{"url", "https://intranet.corp.com/"}, {"title", "t"}}, not_public, ""},
      {object{{"url", "file:///etc/passwd"}}, not_public, ""},
      {object{{"url", "about:srcdoc"}}, not_public, ""},
      {object{{"url", "chrome://settings/"}}, not_public, ""},
      {object{{"title", "t"}}, new_engine_error(Kind::Protocol, kNoPageUrl), ""},
      {value(nullptr), new_engine_error(Kind::Protocol, kNoPageUrl), ""},
  };
  for (const auto& c : cases) {
    ScriptedCdp local;
    local.answer = page_answers({{"info", [&](const object&) -> Result<value> { return evaluated(c.info); }}});
    ActionPage page{local, "s", resolver, rt::real_clock(), fast_limits(), {}};
    // A click is used because it would change the page, which makes it visible whether the address
    // check really comes first.
    auto result = run_on(page, BrowserCall{relay::SelectorInput{"#b"}});
    if (c.error) {
      ASSERT_FALSE(result) << c.info;
      EXPECT_EQ(result.error(), *c.error) << c.info;
      // Refused before the click did anything.
      EXPECT_EQ(local.methods(), std::vector<std::string>{"Runtime.evaluate:info"}) << c.info;
    } else {
      // The point script answers null here.
      ASSERT_FALSE(result);
      // Getting as far as "no element" proves that the address was accepted and the click's own
      // script was run.
      EXPECT_EQ(result.error().message, kNoElement) << c.info;
    }
  }
}

TEST_F(ActionTest, TitlesAreCutToTheirByteLimit) {
  // The title is 1023 bytes plus a two-byte letter, 1025 in all. The letter does not fit whole, so
  // it is dropped entirely; keeping its first byte would leave invalid UTF-8.
  std::string title(1023, 'a');
  title += "\u00e9";
  cdp.answer = page_answers({{"info", [&](const object&) -> Result<value> {
                               return evaluated(object{{"url", "about:blank"}, {"title", title}});
                             }}});
  auto result = run(BrowserCall{relay::ScrollInput{}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->title, std::string(1023, 'a'));
}

TEST_F(ActionTest, NavigateChecksTheHostAndSendsTheNormalForm) {
  std::vector<std::pair<std::string, std::vector<IpAddress>>> pinned;
  // Records what is handed over for pinning, so that the checked addresses can be compared with
  // the ones the resolver gave.
  pin = [&](std::string host, std::vector<IpAddress> addresses) { pinned.emplace_back(host, addresses); };
  cdp.answer = page_answers({});
  // The spaces, the upper-case scheme and the upper-case host are there to be normalised, while
  // the path, query and fragment must come through untouched.
  auto result = run(BrowserCall{relay::NavigateInput{"  HTTPS://A.Fixture-Host.COM/p?q#f "}});
  ASSERT_TRUE(result) << result.error();
  const auto sent = cdp.sent();
  ASSERT_FALSE(sent.empty());
  // Navigation is the first command sent, with no info script before it: the page being left does
  // not matter, only the one being opened.
  EXPECT_EQ(sent[0].method, "Page.navigate");
  EXPECT_EQ(boost::json::serialize(sent[0].params), R"({"url":"https://a.fixture-host.com/p?q#f"})");
  // Every command must carry the session, otherwise it would go to the browser as a whole instead
  // of this tab.
  for (const auto& s : sent) EXPECT_EQ(s.session_id, "page-session") << s.method;
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].first, "a.fixture-host.com");
  // The pinned list is exactly what was checked, so a later lookup of the same name cannot lead
  // the browser to a different address.
  EXPECT_EQ(pinned[0].second, std::vector<IpAddress>{IpAddress(std::uint32_t{0x5DB8D822})});

  // A name that resolves to a private address is refused without a navigation.
  ScriptedCdp refused;
  refused.answer = page_answers({});
  ActionPage page{refused, "s", resolver, rt::real_clock(), fast_limits(), pin};
  auto private_host = run_on(page, BrowserCall{relay::NavigateInput{"https://intranet.corp.com/"}});
  ASSERT_FALSE(private_host);
  EXPECT_EQ(private_host.error(), new_engine_error(Kind::InvalidRequest, kHostNotPublic));
  // The host is checked before anything is sent, so a refused address leaves the tab as it was,
  // and the unchanged pin count shows that the private address was not pinned either.
  EXPECT_TRUE(refused.sent().empty());
  EXPECT_EQ(pinned.size(), 1u);
}

TEST_F(ActionTest, NavigateReportsTheLoadErrorCut) {
  // The two-byte letter takes bytes 200 and 201. The cut falls inside it, so only the 199 letters
  // before it remain and the x's are gone.
  const std::string long_error = std::string(199, 'e') + "\u00e9" + std::string(300, 'x');
  cdp.answer = page_answers({}, [&](const std::string& method, const object&) -> Result<value> {
    // The command itself succeeds here. A failed load is reported only by errorText in the reply,
    // so the action has to look for it.
    if (method == "Page.navigate") return value(object{{"frameId", "f"}, {"errorText", long_error}});
    return value(object{});
  });
  auto result = run(BrowserCall{relay::NavigateInput{"https://a.fixture-host.com/"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), new_engine_error(Kind::Unavailable, std::string(kPageDidNotOpen) + std::string(199, 'e')));
}

TEST_F(ActionTest, AScriptExceptionKeepsItsOwnTextForDebugging) {
  cdp.answer = page_answers({{"point", [](const object&) -> Result<value> {
                               return value(object{
                                   {"result", object{{"type", "object"}}},
                                   {"exceptionDetails",
                                    object{{"text", "Uncaught"},
                                           {"exception", object{{"description",
                                                                 "SyntaxError: '##' is not a valid selector."}}}}}});
                             }}});
  ::testing::internal::CaptureStderr();
  auto result = run(BrowserCall{relay::SelectorInput{"##"}});
  // Taken before the assertions, because a failed ASSERT returns at once and would leave stderr
  // captured for the tests that follow.
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  // The caller gets a fixed message, and the page's own wording goes only to the diagnostics, so
  // text a page controls does not end up in the result.
  EXPECT_EQ(result.error(), new_engine_error(Kind::InvalidRequest, kScriptFailed));
  EXPECT_NE(diagnostics.find("SyntaxError: '##' is not a valid selector."), std::string::npos) << diagnostics;
}

TEST_F(ActionTest, ClickReadsThePoint) {
  struct Case {
    value point;
    std::optional<EngineError> error;
  };
  // Only a real boolean true counts as visible; the string "true" is read as hidden. A coordinate
  // that is not a number is a protocol error, since the script never returns one for a found
  // element. Visibility is settled by the verdict, so the hidden cases fail although their
  // coordinates are valid.
  const std::vector<Case> cases = {
      {nullptr, new_engine_error(Kind::InvalidRequest, kNoElement)},
      {object{{"x", 1}, {"y", 2}, {"visible", false}}, new_engine_error(Kind::InvalidRequest, kNotVisible)},
      {object{{"x", 1}, {"y", 2}, {"visible", "true"}}, new_engine_error(Kind::InvalidRequest, kNotVisible)},
      {object{{"x", "1"}, {"y", 2}, {"visible", true}}, new_engine_error(Kind::Protocol, kNoPoint)},
      {object{{"x", 10}, {"y", 20.5}, {"visible", true}}, {}},
  };
  for (const auto& c : cases) {
    ScriptedCdp local;
    local.answer = page_answers({{"point", [&](const object&) -> Result<value> { return evaluated(c.point); }}});
    ActionPage page{local, "s", resolver, rt::real_clock(), fast_limits(), {}};
    auto result = run_on(page, BrowserCall{relay::SelectorInput{"#b"}});
    if (c.error) {
      ASSERT_FALSE(result) << c.point;
      EXPECT_EQ(result.error(), *c.error) << c.point;
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    std::vector<std::string> mouse;
    for (const auto& s : local.sent()) {
      if (s.method == "Input.dispatchMouseEvent") mouse.push_back(boost::json::serialize(s.params));
    }
    // The pointer moves before it presses and releases at the same point, as a person's would. The
    // integer 10 appears as 1E1 because coordinates are sent as doubles, which Boost.JSON writes
    // in exponent form.
    EXPECT_EQ(mouse, (std::vector<std::string>{
                         R"({"type":"mouseMoved","x":1E1,"y":2.05E1,"button":"left","clickCount":1})",
                         R"({"type":"mousePressed","x":1E1,"y":2.05E1,"button":"left","clickCount":1})",
                         R"({"type":"mouseReleased","x":1E1,"y":2.05E1,"button":"left","clickCount":1})"}));
  }
}

TEST_F(ActionTest, TypeRefusesOrFocusesThenTypes) {
  struct Case {
    value verdict;
    std::optional<EngineError> error;
  };
  // A verdict that is not one of the known words, such as 42 or null, is treated as a field that
  // cannot take text, so an unexpected answer never leads to typing.
  const std::vector<Case> cases = {
      {"sensitive", new_engine_error(Kind::ToolDenied, kSensitiveField)},
      {"missing", new_engine_error(Kind::InvalidRequest, kNoElement)},
      {"unfocusable", new_engine_error(Kind::InvalidRequest, kCannotTakeText)},
      {42, new_engine_error(Kind::InvalidRequest, kCannotTakeText)},
      {nullptr, new_engine_error(Kind::InvalidRequest, kCannotTakeText)},
  };
  for (const auto& c : cases) {
    ScriptedCdp local;
    local.answer = page_answers({{"focus", [&](const object&) -> Result<value> { return evaluated(c.verdict); }}});
    ActionPage page{local, "s", resolver, rt::real_clock(), fast_limits(), {}};
    auto result = run_on(page, BrowserCall{relay::TypeInput{"#f", "secret", true}});
    ASSERT_FALSE(result) << c.verdict;
    EXPECT_EQ(result.error(), *c.error) << c.verdict;
    // Only scripts may have run. One Input command would mean that text or the Enter key reached a
    // field after the refusal.
    for (const auto& s : local.sent()) EXPECT_TRUE(s.method.starts_with("Runtime.")) << s.method;
  }
}

TEST_F(ActionTest, EmptyTextWithSubmitErasesThenEnters) {
  cdp.answer = page_answers({{"focus", [](const object&) -> Result<value> { return evaluated("ok"); }}});
  // Empty text means clearing the field: focusing is followed by Backspace and no text is
  // inserted. Submitting is separate and still presses Enter.
  auto result = run(BrowserCall{relay::TypeInput{"#f", "", true}});
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> input;
  for (const auto& s : cdp.sent()) {
    if (s.method.starts_with("Input.")) input.push_back(s.method + " " + boost::json::serialize(s.params));
  }
  // Enter's key down carries "\r" as text, which makes the page treat it as typed and submit the
  // form. Its key up carries none, and neither does Backspace.
  EXPECT_EQ(input, (std::vector<std::string>{
                       R"(Input.dispatchKeyEvent {"type":"keyDown","key":"Backspace","code":"Backspace","windowsVirtualKeyCode":8})",
                       R"(Input.dispatchKeyEvent {"type":"keyUp","key":"Backspace","code":"Backspace","windowsVirtualKeyCode":8})",
                       R"(Input.dispatchKeyEvent {"type":"keyDown","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"text":"\r"})",
                       R"(Input.dispatchKeyEvent {"type":"keyUp","key":"Enter","code":"Enter","windowsVirtualKeyCode":13})"}));
  // Then the wait for the page and the info that supplies the result.
  const auto methods = cdp.methods();
  EXPECT_EQ(methods.back(), "Runtime.evaluate:info");
  // The page is waited for before its info is read, because Enter may have started a navigation
  // and the result should describe the page that follows.
  EXPECT_EQ(methods[methods.size() - 2], "Runtime.evaluate:ready");

  // A failing key down sends no key up.
  ScriptedCdp failing;
  // The focus script succeeds and everything after it fails, so the first key event is where the
  // action breaks off.
  failing.answer = page_answers({{"focus", [](const object&) -> Result<value> { return evaluated("ok"); }}},
                                [](const std::string&, const object&) -> Result<value> {
                                  return fail(Kind::Unavailable, "the local browser has closed");
                                });
  ActionPage page{failing, "s", resolver, rt::real_clock(), fast_limits(), {}};
  auto failed = run_on(page, BrowserCall{relay::TypeInput{"#f", "", false}});
  ASSERT_FALSE(failed);
  // The last command is a key event, so neither the wait for the page nor the info script runs
  // after the failure.
  EXPECT_EQ(failing.methods().back(), "Input.dispatchKeyEvent");
}

TEST_F(ActionTest, ScrollAndReadTakeWhatThePageGives) {
  std::vector<std::string> calls;
  cdp.answer = page_answers(
      {{"scroll", [&](const object& p) -> Result<value> {
          calls.push_back(std::string(p.at("expression").as_string()));
          // A position that is not a number is reported as 0 and does not fail the action, as the
          // scrolling itself has already happened.
          return evaluated("not a number");
        }},
       {"read", [&](const object& p) -> Result<value> {
          calls.push_back(std::string(p.at("expression").as_string()));
          // Five characters are far below the limit of 100, so the length alone would say the text
          // is complete; only the page's own flag says otherwise.
          return evaluated(object{{"text", "short"}, {"cut", true}});
        }}});
  auto scrolled = run(BrowserCall{relay::ScrollInput{relay::ScrollDirection::Up, 250}});
  ASSERT_TRUE(scrolled) << scrolled.error();
  EXPECT_EQ(scrolled->scroll_y, 0.0);
  auto read = run(BrowserCall{relay::ReadInput{std::nullopt, 100}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->text, "short");
  EXPECT_EQ(read->truncated, true) << "the page's own cut counts";
  ASSERT_EQ(calls.size(), 2u);
  // Direction and distance are joined into one signed number: up by 250 becomes -250.
  EXPECT_TRUE(calls[0].ends_with("(-250)")) << calls[0];
  // A missing selector is passed to the script as null, which is distinct from an empty selector
  // string.
  EXPECT_TRUE(calls[1].ends_with("(null, 100)")) << calls[1];
}

TEST_F(ActionTest, WaitPollsUntilFoundOrTheDeadline) {
  int probes = 0;
  cdp.answer = page_answers({{"found", [&](const object&) -> Result<value> {
                               ++probes;
                               // The probes go failure, false, true. The failure has to be
                               // survived, since a page that is loading may miss one answer and
                               // still show the element later.
                               if (probes == 1) return fail(Kind::Unavailable, "the local browser did not answer in time");
                               return evaluated(probes >= 3);
                             }}});
  auto found = run(BrowserCall{relay::WaitInput{"#late", 5000}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->found, true);
  EXPECT_EQ(probes, 3) << "an error other than a bad selector is ignored";

  ScriptedCdp never;
  never.answer = page_answers({{"found", [](const object&) -> Result<value> { return evaluated(false); }}});
  ActionPage page{never, "s", resolver, rt::real_clock(), fast_limits(), {}};
  // Running out of time is a normal result with found set to false, not an error, so the caller
  // can decide what to do next.
  auto missing = run_on(page, BrowserCall{relay::WaitInput{"#x", 30}});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->found, false);

  ScriptedCdp invalid;
  int invalid_probes = 0;
  invalid.answer = page_answers({{"found", [&](const object&) -> Result<value> {
                                   ++invalid_probes;
                                   // An exception from the script means the selector is bad, and
                                   // no amount of polling would change that. The wait ends at the
                                   // first probe instead of using up its 5000 ms.
                                   return value(object{{"exceptionDetails", object{{"text", "bad"}}}});
                                 }}});
  ActionPage invalid_page{invalid, "s", resolver, rt::real_clock(), fast_limits(), {}};
  auto bad = run_on(invalid_page, BrowserCall{relay::WaitInput{"##", 5000}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), new_engine_error(Kind::InvalidRequest, kScriptFailed));
  EXPECT_EQ(invalid_probes, 1);

  ScriptedCdp plain;
  plain.answer = page_answers({});
  ActionPage plain_page{plain, "s", resolver, rt::real_clock(), fast_limits(), {}};
  // Without a selector the call is a plain pause. `found` stays unset, so it cannot be mistaken
  // for a search that failed.
  auto slept = run_on(plain_page, BrowserCall{relay::WaitInput{std::nullopt, 5}});
  ASSERT_TRUE(slept) << slept.error();
  EXPECT_FALSE(slept->found.has_value());
}

}  // namespace
}  // namespace orv::cdp
