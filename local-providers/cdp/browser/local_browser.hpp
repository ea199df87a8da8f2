// The local browser's handle (one per process) and the state the page sees.
//
// The handle's mutex guards `generation`, `session` and `starting`; it is
// never held across a wait. Whoever needs a session's own locks takes the
// session out under the handle's mutex first, releases it, and only then
// takes a session lock. The state watch may be published while holding the
// handle's mutex (handle first, watch second), never the other way round.
//
// Generations: a start that takes `starting` raises `generation` and
// remembers it; every taking-out of the session (a stop, Chrome's own exit,
// the exit clean-up) raises it too. A start whose generation no longer
// matches when it finishes was overtaken by a stop and shuts its own Chrome
// down instead of installing it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "local-providers/cdp/launch/chrome_job.hpp"
#include "local-providers/cdp/launch/chrome_profile.hpp"
#include "local-providers/cdp/tools/host_pins.hpp"
#include "local-providers/cdp/tools/page_guard.hpp"
#include "local-providers/cdp/tools/page_proxy.hpp"
#include "local-providers/cdp/wire/cdp_wire.hpp"
#include "local-providers/core/error.hpp"
#include "local-providers/runtime/async_mutex.hpp"
#include "local-providers/runtime/watch.hpp"

namespace orv::browser {

// Stored as one byte: 0 off, 1 starting, 2 ready, 3 taken_over.
enum class BrowserStatus : std::uint8_t { Off = 0, Starting = 1, Ready = 2, TakenOver = 3 };

// "off", "starting", "ready", "taken_over".
std::string_view status_name(BrowserStatus status) noexcept;

inline constexpr std::size_t kBrowserLogLength = 20;
inline constexpr std::size_t kLogDetailChars = 80;

struct BrowserLogEntry {
  std::string tool;    // as in `acting`
  std::string detail;  // at most kLogDetailChars characters
  bool ok = false;
  friend bool operator==(const BrowserLogEntry&, const BrowserLogEntry&) = default;
};

struct BrowserState {
  BrowserStatus state = BrowserStatus::Off;
  // The browser tool now running ("browser_navigate", ...); none when idle.
  std::optional<std::string> acting;
  std::vector<BrowserLogEntry> log;  // oldest first, at most kBrowserLogLength
  friend bool operator==(const BrowserState&, const BrowserState&) = default;
};

// {"state":"ready","acting":null,"log":[{"tool":..,"detail":..,"ok":..}]}
// compact, keys in this order.
std::string serialize_browser_state(const BrowserState& state);

// Appends a finished action: the detail cut to its first 80 characters (not
// bytes), the oldest entries beyond 20 dropped.
void append_browser_log(BrowserState& state, BrowserLogEntry entry);

// The page the assistant works on (DevTools texts).
struct AttachedPage {
  std::string target_id;
  std::string session_id;
};

// One running Chrome.
struct CdpSession {
  // The DevTools wire (commands, pending answers, its task, next id).
  std::unique_ptr<cdp::CdpWire> wire;
  // True once Chrome has ended (sent by its exit watcher).
  rt::WatchReceiver<bool> exited;
  // The generation of the start that made this session.
  std::uint64_t generation = 0;
  // Chrome's process group; whoever takes it out and closes it ends Chrome
  // and all its children. Closed when the session is dropped.
  std::mutex job_mutex;
  std::optional<cdp::ChromeJob> job;  // guarded by job_mutex
  // Chrome's profile folder; removed (one attempt) when the session is
  // dropped unless taken out first.
  std::mutex profile_mutex;
  cdp::ProfileFolder profile;  // guarded by profile_mutex
  // The attached page; none until a browser call attaches one. Hold
  // page_lock while reading or changing `page`.
  rt::AsyncMutex page_lock;
  std::optional<AttachedPage> page;
  // The checked addresses of navigated hosts, shared with the proxy.
  std::shared_ptr<cdp::HostPins> pins = std::make_shared<cdp::HostPins>();
  // The proxy Chrome reaches the network through; it ends with the session.
  std::shared_ptr<cdp::PageProxy> proxy;

  CdpSession() = default;
  CdpSession(const CdpSession&) = delete;
  CdpSession& operator=(const CdpSession&) = delete;
  ~CdpSession();
};

// send_cdp_command on the session's wire.
boost::asio::awaitable<Result<boost::json::value>> send_cdp_command(CdpSession& session, std::string method,
                                                                    boost::json::value params,
                                                                    std::optional<std::string> page_session = {});

class LocalBrowser {
 public:
  explicit LocalBrowser(cdp::HostResolver host_resolver);
  LocalBrowser(const LocalBrowser&) = delete;
  LocalBrowser& operator=(const LocalBrowser&) = delete;

  // The public-page guard's lookup.
  const cdp::HostResolver resolver;
  // The state the page sees; subscribe() for a receiver.
  rt::WatchSender<BrowserState> state;
  // Raised by a stop, a take-over, Chrome's exit and the exit clean-up; a
  // running browser action watches it (subscribe()).
  rt::WatchSender<std::uint64_t> interrupts;
  // Serialises browser actions.
  rt::AsyncMutex action_lock;

  // Guards the three fields below.
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::shared_ptr<CdpSession> session;
  bool starting = false;
};

// Stores the status; `off` also clears `acting`. Always publishes.
void publish_browser_state(LocalBrowser& browser, BrowserStatus status);
// State starting, `acting` cleared, log emptied.
void begin_starting(LocalBrowser& browser);
// A copy of the whole state; marks nothing seen.
BrowserState browser_state_snapshot(const LocalBrowser& browser);
// Raises `interrupts` by one.
void raise_interrupts(LocalBrowser& browser);

// For browser actions: sets or clears `acting`; finish_browser_action clears
// `acting` and appends the entry to the log.
void set_browser_acting(LocalBrowser& browser, std::optional<std::string> tool);
void finish_browser_action(LocalBrowser& browser, BrowserLogEntry entry);

// Chrome reaches the network only through a loopback proxy of the session
// that connects to public addresses only. After the guard has checked a host
// (check_public_host), pin its checked addresses here before navigating: the
// proxy then connects to `host` only at these addresses, so a second lookup
// that answers 127.0.0.1 (DNS rebinding) is never used. Hosts without a pin
// are resolved and checked by the proxy itself on every connection.
void pin_checked_host(CdpSession& session, std::string host, std::vector<cdp::IpAddress> addresses);

// The current session, or none while the browser is off or starting.
std::shared_ptr<CdpSession> current_session(LocalBrowser& browser);

// Publishes `status` under the handle's mutex and gives the session; with no
// session tool_denied "the local browser is not open" and nothing published.
Result<std::shared_ptr<CdpSession>> set_browser_state(LocalBrowser& browser, BrowserStatus status);

// The exit clean-up: takes the session out (generation raised), raises
// `interrupts`, kills Chrome's group and removes the profile folder (one
// attempt), publishes `off`. Does not wait for Chrome.
void exit_local_browser(LocalBrowser& browser);

}  // namespace orv::browser
