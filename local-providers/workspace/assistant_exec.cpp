/*
 * Runs one shell command in a sandbox, in two stages. prepare_command checks the input, folder and
 * sandbox kind, makes the scratch folder and encodes the launch, so a refusal there comes before
 * any command process exists. PreparedCommand::run then spawns the launcher, puts it in a job and
 * drives one poll loop over both output pipes, the process and the optional stop descriptor. The
 * loop has two phases divided by `ended`: first the deadline counts, then a short drain period.
 * Captured bytes become text after the loop, and the scratch folder is checked last.
 */
#include "local-providers/workspace/assistant_exec.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "local-providers/core/utf8.hpp"
#include "local-providers/host/shell_launch.hpp"
#include "local-providers/process/job.hpp"
#include "local-providers/process/records.hpp"
#include "local-providers/process/sandbox_main.hpp"
#include "local-providers/process/spawn.hpp"
#include "local-providers/workspace/paths.hpp"
#include "local-providers/workspace/secret_names.hpp"

namespace orv::workspace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One captured stream: what it held within its cap, and whether it lost bytes.
struct Capture {
  process::UniqueFd pipe;
  std::size_t cap = 0;
  std::string bytes;
  bool truncated = false;

  // Bytes past the cap are dropped but have still been read, so the pipe keeps emptying and the
  // command does not block on a full one. With a cap of 10 and 8 bytes held, a block of 5 adds 2
  // and sets truncated; a block of 2 fits and does not.
  void take(const char* data, std::size_t size) {
    const std::size_t room = cap > bytes.size() ? cap - bytes.size() : 0;
    bytes.append(data, std::min(size, room));
    if (size > room) truncated = true;
  }
};

int poll_timeout(Clock::time_point until) {
  // Rounded up: 0.4 ms left gives 1, since 0 would make poll return at once and the loop spin
  // until the time is reached.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  // A time already past gives 0, because poll takes a negative timeout as no limit. Reaching the
  // 60 second ceiling early is harmless: the loop looks at the clock and polls again.
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

Result<std::uint64_t> check_command_input(std::string_view command, std::optional<std::uint64_t> timeout_seconds) {
  // all_of holds for an empty range, so an empty command counts as blank too.
  const bool blank = std::all_of(command.begin(), command.end(), is_space);
  if (blank || command.size() > kMaxCommandBytes) return fail(EngineErrorKind::InvalidRequest, kCommandEmptyOrLong);
  const std::uint64_t timeout = timeout_seconds.value_or(kDefaultCommandTimeout);
  if (timeout < 1 || timeout > kMaxCommandTimeout) return fail(EngineErrorKind::InvalidRequest, kCommandTimeoutRange);
  return timeout;
}

host::EnvPairs command_environment(const host::EnvPairs& app, const fs::path& scratch) {
  host::EnvPairs env;
  for (const auto& pair : app) {
    if (host::is_passable_variable(pair.first)) env.push_back(pair);
  }
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.emplace_back(name, scratch.native());
  env.emplace_back("NO_COLOR", "1");
  // Git run by the command reads no configuration of the person's.
  std::erase_if(env, [](const auto& e) { return host::env_name_eq(e.first, "GIT_CONFIG_GLOBAL"); });
  env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
  std::erase_if(env, [](const auto& e) { return !host::exec_keeps_variable(e.first); });
  // The later of two equal names wins, as a process environment would have it.
  host::EnvPairs unique;
  // Walking from the back meets the last setting of a name first: A=1, B=2, A=3 is collected as
  // A=3, B=2 and reversed to B=2, A=3. This is also how the scratch variables added above win over
  // the application's own.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const bool later = std::any_of(unique.begin(), unique.end(), [&](const auto& e) { return e.first == it->first; });
    if (!later) unique.push_back(std::move(*it));
  }
  std::reverse(unique.begin(), unique.end());
  return unique;
}

CommandStop::CommandStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The eventfd counter is raised here and run polls it without reading it, so it stays readable: a
// stop given before run starts still takes effect at its first poll.
void CommandStop::stop() noexcept {
  if (!fd_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(fd_.get(), &one, sizeof one);
}

// An exit code keeps its low 8 bits; an end by signal 9 gives 137.
std::int32_t command_exit_code(bool exited, int code) noexcept { return exited ? (code & 0xff) : 128 + code; }

std::string captured_text(std::string_view bytes) {
  if (holds_private_key(bytes)) return std::string(kPrivateKeyNotice);
  return utf8::lossy(bytes);
}

void append_scratch_note(std::string& stderr_text, const fs::path& kept) {
  if (!stderr_text.empty() && stderr_text.back() != '\n') stderr_text.push_back('\n');
  stderr_text += "[scratch preserved at " + utf8::lossy(kept.native()) +
                 " because it contains a .git entry or could not be verified safely]";
}

Result<PreparedCommand> prepare_command(const CommandSite& site, const fs::path& folder, const fs::path& home,
                                        std::string_view command, std::optional<std::uint64_t> timeout_seconds) {
  auto timeout = check_command_input(command, timeout_seconds);
  if (!timeout) return std::unexpected(timeout.error());
  // Checked before the scratch folder is made: a refused folder leaves nothing.
  auto canonical = host::check_terminal_sandbox_folder(folder, home);
  if (!canonical) return std::unexpected(canonical.error());
  fs::path canonical_home = home;
  // A home that cannot be made canonical is used as given.
  if (auto h = canonical_path(home)) canonical_home = std::move(*h);
  // Linux never runs the assistant's command unconfined.
  if (site.sandbox.kind != host::SandboxKind::Kind::AppContainer || site.sandbox.path.empty()) {
    return fail(EngineErrorKind::Sandbox, kNoCommandSandbox);
  }
  std::error_code ec;
  fs::create_directories(site.scratch_root, ec);
  auto scratch = process::create_scratch_dir(site.scratch_root);
  if (!scratch) return std::unexpected(scratch.error());

  // From here `prepared` owns the scratch folder, so the error returns below remove it as well.
  PreparedCommand prepared(std::move(*scratch));
  prepared.command_ = std::string(command);
  prepared.timeout_ = *timeout;
  prepared.folder_ = *canonical;
  prepared.launcher_ = site.sandbox.path;
  prepared.limits_ = site.limits;
  prepared.env_ = command_environment(site.environment, prepared.scratch());

  // The shell gets the command as one argument: what the person is shown is
  // exactly what runs, with no quoting in between.
  host::ShellLaunchRequest request{*canonical,
                                   prepared.scratch(),
                                   canonical_home,
                                   fs::path(kCommandShell),
                                   site.sandbox.path,
                                   prepared.command_,
                                   host::ShellMode::Agent};
  auto launch = host::build_shell_launch(request);
  if (!launch) return std::unexpected(launch.error());
  auto text = process::encode_container_launch(*launch);
  if (!text) return std::unexpected(text.error());
  prepared.launch_text_ = std::move(*text);
  return prepared;
}

Result<CommandOutcome> PreparedCommand::run(const CommandStop* stop) && {
  // Released when this call ends, however it ends.
  process::ScratchDir scratch = std::move(scratch_);
  process::SpawnOptions options;
  options.program = launcher_.native();
  options.args = {process::kLaunchSwitch, launch_text_};
  options.env = env_;
  options.working_folder = folder_.native();
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Pipe;
  options.kill_with_parent = true;
  auto child = process::spawn(std::move(options));
  if (!child) return fail(EngineErrorKind::Sandbox, kCommandNotStarted);
  // From here every way out ends the whole tree: the job on close, the
  // launcher when its Child is dropped.
  auto job = process::confine_in_job(*child);
  if (!job) return std::unexpected(job.error());

  std::array<Capture, 2> streams;
  streams[0].pipe = std::move(child->stdout_pipe);
  streams[0].cap = limits_.stdout_cap;
  streams[1].pipe = std::move(child->stderr_pipe);
  streams[1].cap = limits_.stderr_cap;
  // At least one byte, because a read of size 0 returns 0 and would be taken for the end of the
  // stream.
  std::vector<char> buffer(std::max<std::size_t>(limits_.read_size, 1));

  CommandOutcome outcome;
  std::optional<process::ExitStatus> status;
  bool ended = false;
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_);
  Clock::time_point drain_until{};

  // The job goes first, to take down the whole tree, then the launcher is killed and waited for.
  // The status stays empty when it does not end within kill_wait.
  const auto end_tree = [&] {
    job->close();
    child->kill();
    status = child->wait_for(limits_.kill_wait);
  };

  for (;;) {
    const bool open = streams[0].pipe || streams[1].pipe;
    // Both conditions are needed: a command may close its output and go on running, and one that
    // has ended may have left output in the pipes.
    if (ended && !open) break;
    const auto now = Clock::now();
    // Tested before each poll, so a command that writes without pause cannot outlast its limit.
    // Output already in the pipes is still collected during the drain period.
    if (!ended && now >= deadline) {
      end_tree();
      outcome.timed_out = true;
      ended = true;
      drain_until = Clock::now() + limits_.pump_wait;
      continue;
    }
    if (ended && now >= drain_until) {
      // Something still holds a pipe open: what it would add is lost.
      for (auto& s : streams) {
        if (s.pipe) s.truncated = true;
      }
      break;
    }

    // Closed pipes and an ended process leave no slot, so `role` records what each used slot
    // stands for.
    std::array<pollfd, 4> fds{};
    std::array<int, 4> role{};  // 0, 1: a stream; 2: the process; 3: the stop
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].pipe) {
        fds[n] = {streams[i].pipe.get(), POLLIN, 0};
        role[n++] = i;
      }
    }
    if (!ended) {
      fds[n] = {child->pidfd(), POLLIN, 0};
      role[n++] = 2;
    }
    if (stop != nullptr && stop->fd() >= 0) {
      fds[n] = {stop->fd(), POLLIN, 0};
      role[n++] = 3;
    }
    // When the time runs out no slot has events, and the tests at the top of the loop decide what
    // follows.
    const int ready = ::poll(fds.data(), n, poll_timeout(ended ? drain_until : deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      end_tree();
      return fail(EngineErrorKind::Unavailable, kCommandEndUnread);
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (role[k] == 3) {
        end_tree();
        return fail(EngineErrorKind::Unavailable, kCommandStopped);
      }
      if (role[k] == 2) {
        // The process descriptor turns readable when the process has ended, so a wait of zero is
        // enough to collect the status.
        status = child->wait_for(std::chrono::milliseconds(0));
        if (!status) {
          end_tree();
          return fail(EngineErrorKind::Unavailable, kCommandEndUnread);
        }
        ended = true;
        drain_until = Clock::now() + limits_.pump_wait;
        continue;
      }
      Capture& s = streams[static_cast<std::size_t>(role[k])];
      // One read per stream and round, so a busy stream cannot hold up the other one or the
      // deadline. A hang-up without data also arrives here and reads as 0.
      const ssize_t got = ::read(s.pipe.get(), buffer.data(), buffer.size());
      if (got > 0) {
        s.take(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of file or a lasting error closes the pipe, which takes it out of the next poll;
        // EINTR and EAGAIN leave it for another round.
        s.pipe.reset();
      }
    }
  }

  // After a timeout the status only tells of the kill, so no exit code is given.
  if (!outcome.timed_out && status) outcome.exit_code = command_exit_code(status->exited, status->code);
  outcome.stdout_text = captured_text(streams[0].bytes);
  outcome.stderr_text = captured_text(streams[1].bytes);
  outcome.truncated = streams[0].truncated || streams[1].truncated;
  // Closed before the scratch check, so that processes left behind by the command are not still
  // changing the folder. The note is added after captured_text, so it survives when the output is
  // replaced by the notice.
  job->close();
  if (auto kept = process::scratch_dir_check_before_removal(scratch)) append_scratch_note(outcome.stderr_text, *kept);
  return outcome;
}

}  // namespace orv::workspace
