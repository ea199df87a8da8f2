/*
 * Starts Chrome for the page after a consent dialog, lets the page stop it or pass control back
 * and forth, and streams the browser's state to the page. A start remembers the page count it
 * began with and compares it again after the dialog and after the launch, giving up if a new page
 * has loaded. The state lives in the shared LocalBrowser: the commands change it, and
 * forward_browser_state, spawned on the current runtime, passes on what its subscription reports.
 * A process-wide flag keeps a second consent dialog from opening.
 */
#include "app/local_browser/local_browser.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <utility>

#include <boost/json/object.hpp>

#include "local-providers/process/scratch.hpp"

namespace orv::local_browser {
namespace {

// True while a consent dialog of a start is open; only the start that set it
// clears it.
std::atomic<bool> asking_consent{false};

// Clears asking_consent when it goes out of scope, so that neither an exception nor a destroyed
// coroutine leaves later starts refused. It begins as held: make one only after the exchange has
// returned false. Copying is barred because a second copy could clear a flag that another start
// has set by then.
class ConsentFlag {
 public:
  ConsentFlag() = default;
  ConsentFlag(const ConsentFlag&) = delete;
  ConsentFlag& operator=(const ConsentFlag&) = delete;
  ~ConsentFlag() { release(); }
  void release() noexcept {
    if (held_) asking_consent.store(false);
    held_ = false;
  }

 private:
  bool held_ = true;
};

Result<std::string> state_answer(const browser::LocalBrowser& browser) {
  return browser::serialize_browser_state(browser::browser_state_snapshot(browser));
}

// Without a current runtime nothing is forwarded, yet the calling start still answers the state.
void spawn_forwarding(const BrowserContext& context, std::uint64_t asking_page, EventSink events) {
  rt::Runtime* runtime = rt::Runtime::current();
  if (runtime == nullptr) return;
  runtime->spawn(forward_browser_state(context.browser->state.subscribe(), context.page_counter, asking_page,
                                       std::move(events)));
}

std::unexpected<EngineError> refuse(EngineErrorKind kind, std::string_view message) {
  return std::unexpected(command_error(kind, message));
}

}  // namespace

Result<BrowserSettings> settings_from_process() {
  BrowserSettings settings;
  auto& launch = settings.start.launch;
  if (const char* path = std::getenv("PATH")) launch.search.search_path = path;
  // An empty value counts as unset. Otherwise this program becomes the one fixed choice, and the
  // list of names is emptied so that it adds no other candidates.
  if (const char* program = std::getenv("ORVESTA_DESKTOP_TEST_CHROME"); program != nullptr && *program != '\0') {
    launch.search.fixed = {program};
    launch.search.names.clear();
  }
  if (const char* extra = std::getenv("ORVESTA_DESKTOP_TEST_CHROME_ARGS")) {
    // Splits on white space and knows no quotes: --a "b c" becomes three arguments, --a, "b and
    // c".
    std::istringstream words{std::string(extra)};
    for (std::string word; words >> word;) launch.extra_arguments.push_back(word);
  }
  auto root = process::user_temp_folder();
  if (!root) return std::unexpected(root.error());
  launch.profile_root = *root;
  launch.as_root = ::geteuid() == 0;
  launch.environment = cdp::current_environment();
  return settings;
}

boost::asio::awaitable<Result<std::string>> local_browser_start(BrowserContext context, EventSink events) {
  if (!context.browser || !context.page_counter) co_return refuse(EngineErrorKind::ToolDenied, browser::kBrowserUnavailable);
  // Read before the first wait, since it stands for the page that asked; a later reading could
  // already belong to the next page.
  const std::uint64_t asking_page = context.page_counter->load();
  if (browser::browser_state_snapshot(*context.browser).state != browser::BrowserStatus::Off) {
    spawn_forwarding(context, asking_page, std::move(events));
    co_return state_answer(*context.browser);
  }

  // The exchange tests and sets in one step, so of two starts arriving together only one opens a
  // dialog. The other leaves the flag alone, as it is not its own to clear.
  if (asking_consent.exchange(true)) co_return refuse(EngineErrorKind::Unavailable, kAlreadyAsking);
  bool agreed = false;
  {
    // Lives to the end of this block, so the flag covers the dialog but not the launch that
    // follows.
    ConsentFlag flag;
    if (context.dialogs) {
      dialogs::MessageDialog dialog;
      dialog.title = std::string(kConsentTitle);
      dialog.message = std::string(kConsentText);
      dialog.level = dialogs::DialogLevel::Info;
      dialog.buttons = {std::string(kConsentStart), std::string(kConsentCancel)};
      dialog.parent = "main";
      auto asking = dialogs::ask(*context.dialogs, std::move(dialog));
      auto answer = co_await std::move(asking);
      // A missing dialog service, a failed dialog or any other label leaves this false, which
      // counts as a refusal.
      agreed = answer && *answer == kConsentStart;
    }
  }
  if (!agreed) co_return refuse(EngineErrorKind::InvalidRequest, kNotStarted);
  if (context.page_counter->load() != asking_page) co_return refuse(EngineErrorKind::InvalidRequest, kPageGone);
  if (!context.settings) co_return refuse(EngineErrorKind::Unavailable, cdp::kProfileNotMade);

  const browser::ShutdownBounds bounds = context.settings->start.shutdown;
  auto starting = browser::start_local_browser(context.browser, context.settings->start);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started).error());
  // The page can be replaced during the launch too. Its browser is then stopped, and the stop
  // awaited, before the refusal is answered.
  if (context.page_counter->load() != asking_page) {
    auto stopping = browser::stop_local_browser(context.browser, bounds);
    co_await std::move(stopping);
    co_return refuse(EngineErrorKind::InvalidRequest, kPageGone);
  }
  spawn_forwarding(context, asking_page, std::move(events));
  co_return state_answer(*context.browser);
}

// The coroutine holds `control` by reference and does not run until it is awaited, so the caller
// must keep the value alive until then. `word` points into it and is not read after the wait in
// the stop branch.
boost::asio::awaitable<Result<std::string>> local_browser_control(BrowserContext context, const json::Value& control) {
  const std::string* word = control.as_string();
  const bool known = word != nullptr && (*word == "stop" || *word == "take_over" || *word == "hand_back");
  if (!known) {
    co_return refuse(EngineErrorKind::InvalidRequest, "invalid args `control` for command `local_browser_control`");
  }
  if (!context.browser) co_return refuse(EngineErrorKind::ToolDenied, browser::kBrowserUnavailable);
  if (*word == "stop") {
    // Stopping must work without settings as well, so default bounds stand in for them.
    const browser::ShutdownBounds bounds = context.settings ? context.settings->start.shutdown : browser::ShutdownBounds{};
    auto stopping = browser::stop_local_browser(context.browser, bounds);
    co_await std::move(stopping);
    co_return std::string("null");
  }
  if (*word == "take_over") {
    auto session = browser::set_browser_state(*context.browser, browser::BrowserStatus::TakenOver);
    if (!session) co_return std::unexpected(std::move(session).error());
    // Interrupts are raised only once the state change has succeeded; a refused change leaves
    // running work alone.
    browser::raise_interrupts(*context.browser);
    // Spawned, not awaited, so the answer does not wait for the page lock.
    if (rt::Runtime* runtime = rt::Runtime::current()) runtime->spawn(bring_page_to_front(std::move(*session)));
    co_return std::string("null");
  }
  // Only "hand_back" is left here, as the check at the top let three words through.
  auto session = browser::set_browser_state(*context.browser, browser::BrowserStatus::Ready);
  if (!session) co_return std::unexpected(std::move(session).error());
  co_return std::string("null");
}

boost::asio::awaitable<void> forward_browser_state(rt::WatchReceiver<browser::BrowserState> state,
                                                   std::shared_ptr<std::atomic<std::uint64_t>> page_counter,
                                                   std::uint64_t asking_page, EventSink events) {
  for (;;) {
    // The current state is sent before the first wait, so the page gets one event even if nothing
    // changes. The page count is compared after each wake and before each send, which keeps a
    // change made after a reload from reaching the old channel.
    const browser::BrowserState now = state.borrow_and_update();
    if (page_counter->load() != asking_page) co_return;
    if (!events || !events(browser::serialize_browser_state(now))) co_return;
    if (now.state == browser::BrowserStatus::Off) co_return;
    auto next = co_await state.changed();
    if (!next) co_return;
  }
}

boost::asio::awaitable<void> bring_page_to_front(std::shared_ptr<browser::CdpSession> session) {
  if (!session) co_return;
  // The attached page is read only once the lock is held, and the guard lives to the end of the
  // coroutine, so the lock is also held while the command is under way. The command's result is
  // dropped.
  auto guard = co_await session->page_lock.lock();
  if (!guard) co_return;
  if (!session->page) co_return;
  auto sending = browser::send_cdp_command(*session, "Page.bringToFront", boost::json::object{}, session->page->session_id);
  (void)co_await std::move(sending);
}

void stop_for_page_load(const std::shared_ptr<browser::LocalBrowser>& browser,
                        const std::shared_ptr<const BrowserSettings>& settings) {
  // Uses the runtime from the settings, not the current one, so the caller need not be running on
  // a runtime. While that pointer is null nothing is stopped.
  if (!browser || !settings || settings->runtime == nullptr) return;
  if (browser::browser_state_snapshot(*browser).state == browser::BrowserStatus::Off) return;
  settings->runtime->spawn(browser::stop_local_browser(browser, settings->start.shutdown));
}

}  // namespace orv::local_browser
