/*
 * Runs a sandboxed shell on a pseudo-terminal and carries bytes both ways. Opening checks the
 * folder, makes the scratch folder and the pty, and starts the app's own executable as launcher.
 * One thread then reads the pty and sends JSON events, while another writes queued input to it.
 * The queue and the state flags are shared under `lock_`; two eventfds wake the threads out of
 * poll. Closing must stop and join both threads before the pty is released.
 */
#include "app/terminal/session.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "local-providers/core/base64.hpp"
#include "local-providers/host/shell_launch.hpp"
#include "local-providers/process/records.hpp"
#include "local-providers/process/sandbox_main.hpp"

extern char** environ;

namespace orv::terminal {

namespace fs = std::filesystem;

bool size_in_range(TerminalSize size) noexcept {
  return size.rows >= kMinRows && size.rows <= kMaxRows && size.cols >= kMinCols && size.cols <= kMaxCols;
}

// Output is raw bytes, and a chunk may end inside a UTF-8 character, so it travels as Base64,
// which also needs no JSON escaping: "abc" becomes "YWJj".
std::string output_event(std::string_view bytes) {
  return R"({"kind":"output","data":")" + base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) +
         "\"}";
}

std::string exit_event() { return R"({"kind":"exit"})"; }

std::vector<std::pair<std::string, std::string>> terminal_environment(
    const std::vector<std::pair<std::string, std::string>>& base, const fs::path& scratch) {
  // The shell gets the person's environment, but neither this application's
  // own variables nor the way to the session bus and the runtime folder,
  // which the sandbox hides.
  std::vector<std::pair<std::string, std::string>> env;
  for (const auto& [name, value] : base) {
    if (name.starts_with("ORVESTA_") || name == "DBUS_SESSION_BUS_ADDRESS" || name == "XDG_RUNTIME_DIR") continue;
    // Dropped because they are set below; otherwise the shell could get the same name twice.
    if (name == "TERM" || name == "COLORTERM" || name == "TMPDIR" || name == "TMP" || name == "TEMP") continue;
    env.emplace_back(name, value);
  }
  env.emplace_back("TERM", "xterm-256color");
  env.emplace_back("COLORTERM", "truecolor");
  // All three names are set, as programs differ in which one they read.
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.emplace_back(name, scratch.string());
  return env;
}

// Copies the environment as it is now; later changes in this process do not reach shells started
// from this config.
Result<TerminalConfig> terminal_config_from_process() {
  TerminalConfig config;
  std::error_code ec;
  config.launcher = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !config.launcher.is_absolute()) return fail(EngineErrorKind::Sandbox, "the app's own executable is unknown");
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return fail(EngineErrorKind::Sandbox, "the home folder is unknown");
  config.home = home;
  config.shell = host::default_shell_program();
  auto temp = process::user_temp_folder();
  if (!temp) return std::unexpected(temp.error());
  config.scratch_root = *temp / process::kTerminalsScratchRoot;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Split at the first '=', so "A=b=c" gives "A" and "b=c". Entries with no name or no '=' are
    // skipped.
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    config.environment.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return config;
}

Result<std::unique_ptr<TerminalSession>> TerminalSession::open(const TerminalConfig& config, const fs::path& folder,
                                                               TerminalSize size, std::optional<std::string> command,
                                                               EventSink events) {
  // Checked before anything is made: a refused folder leaves no scratch.
  auto canonical = host::check_terminal_sandbox_folder(folder, config.home);
  if (!canonical) return std::unexpected(canonical.error());
  std::error_code ec;
  fs::create_directories(config.scratch_root, ec);
  auto scratch = process::create_scratch_dir(config.scratch_root);
  if (!scratch) return std::unexpected(scratch.error());

  int master = -1, slave = -1;
  winsize ws{size.rows, size.cols, 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    return fail(EngineErrorKind::Unavailable, "the terminal could not be opened");
  }
  // Owned from here on, so each early return below closes both ends.
  process::UniqueFd master_fd(master), slave_fd(slave);
  // Close-on-exec keeps both ends out of other child processes; a stray copy of the slave would
  // stop the output from ever ending. The master does not block, so that the threads wait only in
  // poll, where an eventfd can wake them.
  if (::fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(slave, F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
    return fail(EngineErrorKind::Unavailable, "the terminal could not be opened");
  }

  host::ShellLaunchRequest request{*canonical, scratch->path(), config.home, config.shell, config.launcher,
                                   std::move(command), host::ShellMode::Terminal};
  auto launch = host::build_shell_launch(request);
  if (!launch) return std::unexpected(launch.error());
  auto text = process::encode_container_launch(*launch);
  if (!text) return std::unexpected(text.error());

  process::SpawnOptions spawn;
  spawn.program = config.launcher.string();
  // The launcher is this same program, told by the switch to read the encoded launch description.
  spawn.args = {process::kLaunchSwitch, std::move(*text)};
  spawn.env = terminal_environment(config.environment, scratch->path());
  spawn.working_folder = canonical->string();
  spawn.extra_fds = {{slave, 0}, {slave, 1}, {slave, 2}};
  // The launcher's session has no terminal; the shell inside makes the pty its own.
  spawn.new_session = true;
  auto child = process::spawn(std::move(spawn));
  slave_fd.reset();  // only the shell's side holds it now, so its end reads as EIO
  if (!child) return fail(EngineErrorKind::Unavailable, "the shell could not be started");

  std::unique_ptr<TerminalSession> session(new TerminalSession);
  // stop_ wakes the input thread and abandon_ the output thread. Both must exist before the
  // threads start.
  session->stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  session->abandon_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!session->stop_ || !session->abandon_) {
    // The child is already running here and no session owns it yet, so it is ended and reaped by
    // hand.
    child->kill();
    child->wait();
    return fail(EngineErrorKind::Unavailable, "the terminal could not be started");
  }
  session->folder_ = *canonical;
  session->master_ = std::move(master_fd);
  session->child_ = std::move(*child);
  session->capacity_ = config.input_capacity;
  // What the threads use is set before this point. If only the second one fails to start, `close`
  // ends the shell and joins the first.
  try {
    session->output_ = std::thread([s = session.get(), events = std::move(events)]() mutable { s->output_loop(std::move(events)); });
    session->input_ = std::thread([s = session.get()] { s->input_loop(); });
  } catch (const std::system_error&) {
    session->close();
    return fail(EngineErrorKind::Unavailable, "the terminal could not be started");
  }
  // The path is read before the move. On the failures above, the local `scratch` still owns the
  // folder.
  session->scratch_path_ = scratch->path();
  session->scratch_.emplace(std::move(*scratch));
  return session;
}

void TerminalSession::output_loop(EventSink events) {
  char buffer[kOutputChunk];
  for (;;) {
    pollfd fds[2] = {{master_.get(), POLLIN, 0}, {abandon_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tested before the read, so that a holder that keeps writing cannot keep an abandoned session
    // alive.
    if (fds[1].revents != 0) break;
    // A hang-up alone also leads here: the read gives what is still buffered, and then the error
    // that ends the loop.
    const ssize_t got = ::read(master_.get(), buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;  // EIO: every holder of the shell's side is gone
    // Called on this thread without the lock, so the sink may call `write`. It must not close the
    // session, as this thread would then join itself.
    if (events) events(output_event(std::string_view(buffer, static_cast<std::size_t>(got))));
  }
  {
    // Input to a shell whose output ended has nowhere to go.
    std::lock_guard guard(lock_);
    output_done_ = true;
    writer_stopped_ = true;
    queue_.clear();
  }
  ready_.notify_all();
  // Sent once, after the last output, however the loop ended. `close` joins this thread, so it
  // also waits for this call to return.
  if (events) events(exit_event());
}

void TerminalSession::input_loop() {
  for (;;) {
    std::string message;
    {
      std::unique_lock guard(lock_);
      ready_.wait(guard, [&] { return closing_ || writer_stopped_ || !queue_.empty(); });
      // Closing drops the messages still queued instead of sending them.
      if (closing_ || writer_stopped_) break;
      // Taken out under the lock but written without it, so that a slow shell does not block
      // callers of `write`.
      message = std::move(queue_.front());
      queue_.pop_front();
    }
    std::size_t done = 0;
    bool failed = false;
    // The pty may take part of a message: if 4096 of 5000 bytes go in, the next round sends the
    // other 904.
    while (done < message.size() && !failed) {
      // A shell that does not read leaves the master unwritable, and then only stop_ or a hang-up
      // ends the wait.
      pollfd fds[2] = {{master_.get(), POLLOUT, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        failed = true;
        break;
      }
      const ssize_t put = ::write(master_.get(), message.data() + done, message.size() - done);
      if (put < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (put <= 0) failed = true;
      else done += static_cast<std::size_t>(put);
    }
    if (failed) break;
  }
  std::lock_guard guard(lock_);
  // From here on `write` refuses input instead of queuing what no thread would send.
  writer_stopped_ = true;
  queue_.clear();
}

// Success means queued, not delivered: a later failure to send is not reported for these bytes.
Result<void> TerminalSession::write(std::string bytes) {
  std::lock_guard guard(lock_);
  if (writer_stopped_ || closing_) return fail(EngineErrorKind::Unavailable, "the shell has gone");
  if (bytes.empty()) return {};
  // The limit counts messages, not bytes, and leaves out the one being written: a capacity of 2
  // can have three under way.
  if (queue_.size() >= capacity_) return fail(EngineErrorKind::Unavailable, "the shell is not reading its input");
  queue_.push_back(std::move(bytes));
  ready_.notify_one();
  return {};
}

// The kernel tells the terminal's foreground programs of a new size by SIGWINCH. master_ is read
// without `lock_`; the registry keeps this apart from `close` by closing only sessions it has
// taken out.
Result<void> TerminalSession::resize(TerminalSize size) {
  const winsize ws{size.rows, size.cols, 0, 0};
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return fail(EngineErrorKind::Unavailable, "the terminal could not be resized");
  return {};
}

void TerminalSession::close() noexcept {
  {
    std::lock_guard guard(lock_);
    // A second call returns at once, even if the first is still closing, so the destructor may
    // follow an explicit close.
    if (closed_) return;
    closed_ = true;
    closing_ = true;
    ready_.notify_all();
  }
  // The order: the input stops, the shell ends (and with it every holder of
  // the pty's other side), the output is read to its end, then the pty and
  // the scratch folder go.
  if (input_.joinable()) {
    const std::uint64_t one = 1;
    if (stop_) {
      // The counter is not read back, so stop_ stays readable and the thread sees it even if it
      // polls later.
      ssize_t ignored = ::write(stop_.get(), &one, sizeof one);
      (void)ignored;
    }
    input_.join();
  }
  child_.kill();
  child_.wait();
  if (output_.joinable()) {
    // The output ends once the shell's side is closed everywhere; a holder
    // that outlives the shell is not waited for long.
    {
      std::unique_lock guard(lock_);
      // output_done_ is set under the same lock, so an end that comes before this wait is not
      // missed.
      if (!ready_.wait_for(guard, abandon_after_, [&] { return output_done_; })) {
        const std::uint64_t one = 1;
        ssize_t ignored = ::write(abandon_.get(), &one, sizeof one);
        (void)ignored;
      }
    }
    output_.join();
  }
  // Both threads are joined by now, so neither can use the descriptor after its number is given to
  // another file.
  master_.reset();
  scratch_.reset();
}

TerminalSession::~TerminalSession() { close(); }

}  // namespace orv::terminal
