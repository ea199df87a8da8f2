/*
 * Keeps what the rest of the program sees of the local browser: its published state with the
 * action log, the interrupt counter and the current session. The session and the generation are
 * changed under the browser's mutex, while status, acting tool and log live in the `state` watch
 * channel and are modified in place there. finish_browser_action closes what set_browser_acting
 * opened and logs the outcome. exit_local_browser is the teardown that does not suspend.
 */
#include "local-providers/cdp/browser/local_browser.hpp"

#include <utility>

#include "local-providers/core/json.hpp"
#include "local-providers/core/utf8.hpp"

namespace orv::browser {

std::string_view status_name(BrowserStatus status) noexcept {
  switch (status) {
    case BrowserStatus::Off: return "off";
    case BrowserStatus::Starting: return "starting";
    case BrowserStatus::Ready: return "ready";
    case BrowserStatus::TakenOver: return "taken_over";
  }
  return "off";
}

// With no tool at work `acting` is written as null, not left out:
// {"state":"ready","acting":null,"log":[]}.
std::string serialize_browser_state(const BrowserState& state) {
  json::Writer w;
  w.begin_object().key("state").value(status_name(state.state)).key("acting");
  if (state.acting) {
    w.value(*state.acting);
  } else {
    w.null();
  }
  w.key("log").begin_array();
  for (const BrowserLogEntry& e : state.log) {
    w.begin_object().key("tool").value(e.tool).key("detail").value(e.detail).key("ok").value(e.ok).end_object();
  }
  w.end_array().end_object();
  return w.take();
}

// Invalid UTF-8 is replaced before the cut, so the limit counts whole characters. When the log
// grows too long the oldest entries go: with one entry too many, just the first.
void append_browser_log(BrowserState& state, BrowserLogEntry entry) {
  std::string detail = utf8::lossy(entry.detail);
  entry.detail = std::string(utf8::first_scalars(detail, kLogDetailChars));
  state.log.push_back(std::move(entry));
  if (state.log.size() > kBrowserLogLength) {
    state.log.erase(state.log.begin(), state.log.end() - static_cast<std::ptrdiff_t>(kBrowserLogLength));
  }
}

CdpSession::~CdpSession() {
  // Chrome's group is killed before the wire goes, so nothing outlives the
  // session; the profile folder's holder removes it afterwards.
  std::optional<cdp::ChromeJob> left;
  {
    std::lock_guard lock(job_mutex);
    left = std::move(job);
  }
  left.reset();
}

boost::asio::awaitable<Result<boost::json::value>> send_cdp_command(CdpSession& session, std::string method,
                                                                    boost::json::value params,
                                                                    std::optional<std::string> page_session) {
  if (!session.wire) co_return std::unexpected(new_engine_error(EngineErrorKind::Unavailable, cdp::kBrowserClosed));
  auto sending = cdp::send_cdp_command(*session.wire, std::move(method), std::move(params), std::move(page_session));
  co_return co_await std::move(sending);
}

LocalBrowser::LocalBrowser(cdp::HostResolver host_resolver)
    : resolver(std::move(host_resolver)),
      state(rt::watch_channel<BrowserState>({}).first),
      interrupts(rt::watch_channel<std::uint64_t>(0).first) {}

// Off clears the acting tool; other statuses leave it as it is. The browser's mutex is not taken
// here, so a caller may hold it, as set_browser_state does.
void publish_browser_state(LocalBrowser& browser, BrowserStatus status) {
  browser.state.send_modify([status](BrowserState& s) {
    s.state = status;
    if (status == BrowserStatus::Off) s.acting.reset();
  });
}

void begin_starting(LocalBrowser& browser) {
  browser.state.send_modify([](BrowserState& s) {
    s.state = BrowserStatus::Starting;
    s.acting.reset();
    // Emptied here and not at Off, so the last session's entries stay readable until the next
    // start.
    s.log.clear();
  });
}

BrowserState browser_state_snapshot(const LocalBrowser& browser) { return browser.state.snapshot(); }

// A counter and not a flag: a second raise is a new value too, and nobody has to reset it.
void raise_interrupts(LocalBrowser& browser) {
  browser.interrupts.send_modify([](std::uint64_t& n) { ++n; });
}

void set_browser_acting(LocalBrowser& browser, std::optional<std::string> tool) {
  browser.state.send_modify([&tool](BrowserState& s) { s.acting = std::move(tool); });
}

void finish_browser_action(LocalBrowser& browser, BrowserLogEntry entry) {
  browser.state.send_modify([&entry](BrowserState& s) {
    s.acting.reset();
    append_browser_log(s, std::move(entry));
  });
}

// The returned reference keeps the session object alive even if a stop takes it out of the browser
// meanwhile.
std::shared_ptr<CdpSession> current_session(LocalBrowser& browser) {
  std::lock_guard lock(browser.mutex);
  return browser.session;
}

Result<std::shared_ptr<CdpSession>> set_browser_state(LocalBrowser& browser, BrowserStatus status) {
  // Held across the publish: a stop needs this mutex to take the session and publishes Off later,
  // so a status set here cannot overwrite that Off.
  std::lock_guard lock(browser.mutex);
  if (!browser.session) return std::unexpected(command_error(EngineErrorKind::ToolDenied, "the local browser is not open"));
  publish_browser_state(browser, status);
  return browser.session;
}

void pin_checked_host(CdpSession& session, std::string host, std::vector<cdp::IpAddress> addresses) {
  if (session.pins) session.pins->pin(std::move(host), std::move(addresses));
}

// Unlike stop_local_browser, this gives Chrome no time to end by itself and does not wait for its
// exit after the kill.
void exit_local_browser(LocalBrowser& browser) {
  std::shared_ptr<CdpSession> session;
  {
    std::lock_guard lock(browser.mutex);
    ++browser.generation;
    session = std::move(browser.session);
  }
  raise_interrupts(browser);
  if (session) {
    std::optional<cdp::ChromeJob> job;
    {
      std::lock_guard lock(session->job_mutex);
      job = std::move(session->job);
    }
    job.reset();  // kills the whole group at once
    cdp::ProfileFolder profile;
    {
      std::lock_guard lock(session->profile_mutex);
      profile = std::move(session->profile);
    }
    // One removal attempt as the holder drops.
  }
  publish_browser_state(browser, BrowserStatus::Off);
}

}  // namespace orv::browser
