/*
 * Starts a Chrome for a LocalBrowser, watches for its exit and takes it down again. A start claims
 * `starting` and a new generation under the browser's mutex, launches without holding it, then
 * locks again and installs the session if the generation still matches. A stop and the exit
 * watcher move the session out under the same mutex, so whichever gets it first runs
 * shut_down_chrome. That teardown goes from Chrome's own end to its process group to the profile
 * folder, and Off is published after it.
 */
#include "local-providers/cdp/browser/browser_lifecycle.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "local-providers/process/scratch.hpp"
#include "local-providers/runtime/race.hpp"

namespace orv::browser {
namespace {

// lstat looks at the path itself, so a dangling symlink still counts as present, and an error
// other than ENOENT is not taken for gone.
bool is_gone(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Clears `starting` (and returns the state to `off`) when a start is
// abandoned midway, so that a later start is not refused for ever.
class StartingFlag {
 public:
  explicit StartingFlag(LocalBrowser& browser) : browser_(browser) {}
  StartingFlag(const StartingFlag&) = delete;
  StartingFlag& operator=(const StartingFlag&) = delete;
  // Covers early returns, exceptions and a coroutine destroyed while suspended. `starting` is
  // cleared before Off is published, so whoever reacts to Off is not refused by this start.
  ~StartingFlag() {
    if (done_) return;
    {
      std::lock_guard lock(browser_.mutex);
      browser_.starting = false;
    }
    publish_browser_state(browser_, BrowserStatus::Off);
  }
  void done() noexcept { done_ = true; }

 private:
  LocalBrowser& browser_;
  bool done_ = false;
};

}  // namespace

boost::asio::awaitable<void> shut_down_chrome(CdpSession& session, ShutdownBounds bounds) {
  // When the exit watcher is the caller, `exited` is already true and the first wait ends at once.
  rt::WatchReceiver<bool> exited = session.exited;
  auto own_end = rt::with_timeout(exited.wait_for([](bool e) { return e; }), bounds.own_exit);
  const bool ended = (co_await std::move(own_end)).has_value();

  std::optional<cdp::ChromeJob> job;
  {
    std::lock_guard lock(session.job_mutex);
    job = std::move(session.job);
  }
  rt::Runtime* runtime = rt::Runtime::current();
  if (job) {
    // Kills the group and reaps the main process, which may block briefly.
    auto close = [j = std::make_shared<cdp::ChromeJob>(std::move(*job))] { j->close(); };
    job.reset();
    if (runtime != nullptr) {
      co_await runtime->run_blocking(std::move(close));
    } else {
      close();
    }
  }
  // The result is ignored: even after a timeout the removal goes ahead, with its retries.
  if (!ended) {
    auto after_kill = rt::with_timeout(exited.wait_for([](bool e) { return e; }), bounds.after_kill);
    co_await std::move(after_kill);
  }

  cdp::ProfileFolder profile;
  {
    std::lock_guard lock(session.profile_mutex);
    profile = std::move(session.profile);
  }
  if (profile.empty()) co_return;
  const std::filesystem::path path = profile.release();
  // The pause comes before each attempt but the first: with the defaults, five attempts and at
  // most 4 x 200 ms = 800 ms of pauses. Success is judged by is_gone, and a folder still there
  // after the last attempt is left behind.
  for (int attempt = 0; attempt < bounds.removal_attempts; ++attempt) {
    if (attempt > 0) co_await rt::real_clock().sleep_for(bounds.removal_pause);
    auto remove = [path] {
      process::remove_tree_no_follow(path);
      return is_gone(path);
    };
    if (runtime == nullptr) {
      if (remove()) co_return;
      continue;
    }
    auto removed = co_await runtime->run_blocking(std::move(remove));
    if (removed && *removed) co_return;
  }
}

boost::asio::awaitable<void> watch_chrome_exit(std::weak_ptr<LocalBrowser> browser, process::UniqueFd exit_fd,
                                               rt::WatchSender<bool> exited, std::uint64_t generation,
                                               ShutdownBounds bounds) {
  co_await cdp::wait_process_end(exit_fd.get());
  // Sent before the session is looked at, because a shut_down_chrome running for a stop or an
  // overtaken start waits on this value too.
  exited.send(true);
  auto handle = browser.lock();
  if (!handle) co_return;
  std::shared_ptr<CdpSession> session;
  {
    std::lock_guard lock(handle->mutex);
    if (!handle->session || handle->session->generation != generation) co_return;
    ++handle->generation;
    session = std::move(handle->session);
  }
  raise_interrupts(*handle);
  co_await shut_down_chrome(*session, bounds);
  session.reset();
  publish_browser_state(*handle, BrowserStatus::Off);
}

boost::asio::awaitable<void> stop_local_browser(std::shared_ptr<LocalBrowser> browser, ShutdownBounds bounds) {
  if (!browser) co_return;
  std::shared_ptr<CdpSession> session;
  {
    std::lock_guard lock(browser->mutex);
    // Raised even without a session, since that is how a start in flight learns of the stop: if it
    // took generation 5, this makes it 6, and its comparison fails after the launch.
    ++browser->generation;
    session = std::move(browser->session);
  }
  raise_interrupts(*browser);
  if (session) {
    co_await shut_down_chrome(*session, bounds);
    session.reset();
  }
  publish_browser_state(*browser, BrowserStatus::Off);
}

void sweep_profiles_once(rt::Runtime& runtime, std::filesystem::path root) {
  static std::atomic<bool> started{false};
  // Lets just the first caller through; later calls return at once, even with another root.
  if (started.exchange(true)) return;
  runtime.spawn([&runtime, root = std::move(root)]() -> boost::asio::awaitable<void> {
    auto sweep = [root] { cdp::sweep_stale_profiles(root, std::chrono::system_clock::now()); };
    co_await runtime.run_blocking(std::move(sweep));
  });
}

boost::asio::awaitable<Result<void>> start_local_browser(std::shared_ptr<LocalBrowser> browser, StartOptions options) {
  rt::Runtime* runtime = rt::Runtime::current();
  if (!browser || runtime == nullptr) co_return std::unexpected(command_error(EngineErrorKind::ToolDenied, kBrowserUnavailable));
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(browser->mutex);
    if (browser->session) co_return Result<void>{};  // another start finished meanwhile
    if (browser->starting) co_return std::unexpected(command_error(EngineErrorKind::Unavailable, kAlreadyStarting));
    browser->starting = true;
    generation = ++browser->generation;
  }
  StartingFlag flag(*browser);
  begin_starting(*browser);

  // One table shared by proxy and session: hosts pinned later through the session land in the
  // object the proxy was given.
  auto pins = std::make_shared<cdp::HostPins>();
  std::shared_ptr<cdp::PageProxy> proxy;
  if (options.proxy) {
    auto started = cdp::PageProxy::start(*runtime, browser->resolver, pins, options.proxy_options);
    if (!started) co_return std::unexpected(started.error());  // the flag turns the state off
    proxy = std::move(*started);
    for (auto& f : proxy->chrome_flags()) options.launch.extra_arguments.push_back(std::move(f));
  }
  const std::filesystem::path root = options.launch.profile_root;
  auto before_start = [runtime, root] { sweep_profiles_once(*runtime, root); };
  auto launching = cdp::launch_chrome(*runtime, std::move(options.launch), std::move(before_start));
  auto launched = co_await std::move(launching);

  std::shared_ptr<CdpSession> session;
  if (launched) {
    session = std::make_shared<CdpSession>();
    auto [exited_tx, exited_rx] = rt::watch_channel<bool>(false);
    session->wire = std::move(launched->wire);
    session->exited = std::move(exited_rx);
    session->generation = generation;
    session->job.emplace(std::move(launched->job));
    session->profile = std::move(launched->profile);
    session->pins = pins;
    session->proxy = std::move(proxy);
    // Spawned before the session is installed, because an overtaken start also runs
    // shut_down_chrome, which learns of Chrome's end from this task. The task holds the browser
    // weakly and does not keep it alive.
    runtime->spawn(watch_chrome_exit(browser, std::move(launched->exit_fd), std::move(exited_tx), generation,
                                     options.shutdown));
  }
  {
    // Clearing `starting`, comparing generations and publishing Ready share one lock hold. A stop
    // either raises the generation before it, and this start gives way, or finds the session
    // afterwards, and its Off follows Ready.
    std::lock_guard lock(browser->mutex);
    browser->starting = false;
    flag.done();
    if (session && browser->generation == generation) {
      browser->session = session;
      publish_browser_state(*browser, BrowserStatus::Ready);
      co_return Result<void>{};
    }
  }
  if (!session) {
    publish_browser_state(*browser, BrowserStatus::Off);
    co_return std::unexpected(launched.error());
  }
  // A stop came during the start: it wins, and this start ends its own Chrome.
  co_await shut_down_chrome(*session, options.shutdown);
  co_return std::unexpected(command_error(EngineErrorKind::ToolDenied, kStoppedWhileStarting));
}

}  // namespace orv::browser
