/*
 * Turns a launch spec into a command line for the host's sandbox kind, starts it with piped
 * streams under a job, and can run it to completion for its output. A one-shot run goes from
 * scratch folder and program lookup through the environment to the spawn, then polls output, exit,
 * cancellation and deadline together. The spawn starts a reader thread that drains the error
 * stream into a tail shared with the child object. Ending a child closes the job first, then kills
 * and reaps the process, and joins the reader last.
 */
#include "local-providers/host/provider_process.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "local-providers/core/utf8.hpp"
#include "local-providers/host/shell_launch.hpp"
#include "local-providers/process/records.hpp"
#include "local-providers/process/scratch.hpp"
#include "local-providers/workspace/paths.hpp"

namespace orv::host {
namespace fs = std::filesystem;
namespace {

std::string program_name(const fs::path& program) { return utf8::lossy(program.filename().native()); }

// stat follows links, so a link to a program counts. The regular-file test is needed because a
// folder can carry the execute bit too.
bool executable_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Read-only grants for the folders the program is loaded from. It is all or nothing: one refused
// folder fails the whole launch.
Result<std::vector<process::Grant>> binary_grant(const fs::path& binary, const fs::path& home,
                                                  const std::vector<fs::path>& denied) {
  auto folders = binary_read_folders(binary, home);
  if (!folders) return std::unexpected(folders.error());
  std::vector<process::Grant> grants;
  for (const auto& folder : *folders) {
    auto grant = provider_folder_grant(home, denied, folder, false);
    if (!grant) return std::unexpected(grant.error());
    grants.push_back(std::move(*grant));
  }
  return grants;
}

}  // namespace

void StderrTail::append(const char* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  bytes_.append(data, size);
  // Drops from the front so the newest bytes stay. With a limit of 16384, 16000 bytes held and
  // 4096 appended make 20096, so the first 3712 go.
  if (bytes_.size() > limit_) bytes_.erase(0, bytes_.size() - limit_);
}

void StderrTail::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finished_cv_.notify_all();
}

std::string StderrTail::snapshot() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

bool StderrTail::wait_finished(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // The predicate makes a finish that came before the call return at once. False means the bound
  // ran out first.
  return finished_cv_.wait_for(lock, bound, [this] { return finished_; });
}

// The tree is ended first because that normally closes the error pipe's write end and lets the
// reader finish by itself. Only when the reader is still busy after the bound is it woken through
// the eventfd; without that wake-up the join could block forever.
ProviderChild::~ProviderChild() {
  kill();
  if (reader_.joinable()) {
    if (tail_ && !tail_->wait_finished(kDrainBound) && reader_stop_) {
      const std::uint64_t one = 1;
      ssize_t ignored = ::write(reader_stop_.get(), &one, sizeof one);
      (void)ignored;
    }
    reader_.join();
  }
}

// Resetting the optional makes a second call do nothing, which matters because a run closes the
// job and the destructor then does so again.
void ProviderChild::close_job() noexcept {
  if (job_) {
    job_->close();
    job_.reset();
  }
}

void ProviderChild::kill() noexcept {
  close_job();
  child_.kill();
  child_.wait();
}

std::string ProviderChild::stderr_tail(std::chrono::milliseconds bound) const {
  if (!tail_) return {};
  // The result is ignored on purpose: after a timeout the caller still gets the bytes collected so
  // far.
  tail_->wait_finished(bound);
  return tail_->snapshot();
}

// Builds two deny rules on top of a general allow. The writable folders are only exceptions to the
// second rule and allow nothing themselves, so a denied folder inside a writable one stays denied
// by the first. A path that cannot be written as a literal fails the whole profile.
Result<std::string> provider_seatbelt_profile(const std::vector<fs::path>& denied, const std::vector<fs::path>& writable) {
  std::string p = "(version 1)\n(allow default)\n(deny file-read* file-write*\n";
  for (const auto& d : denied) {
    auto lit = seatbelt_path_literal(d);
    if (!lit) return std::unexpected(lit.error());
    p += "  (subpath " + *lit + ")\n";
  }
  p += ")\n(deny file-write*\n  (require-all\n";
  for (const auto& w : writable) {
    auto lit = seatbelt_path_literal(w);
    if (!lit) return std::unexpected(lit.error());
    p += "    (require-not (subpath " + *lit + "))\n";
  }
  for (const char* dev : {"/dev/null", "/dev/zero", "/dev/dtracehelper"}) {
    p += std::string("    (require-not (literal \"") + dev + "\"))\n";
  }
  // The pattern has no end anchor, so /dev/ttys001 and /dev/fd/1 both match. The four closing
  // brackets end regex, require-not, require-all and the deny rule.
  p += "    (require-not (regex #\"^/dev/(tty|fd/)\"))))\n";
  return p;
}

Result<ProviderCommand> provider_command(const ProviderLaunchSpec& spec, const ProviderHost& host) {
  std::vector<fs::path> denied;
  for (const auto& rel : sandbox_denied_home_paths()) denied.push_back(spec.home / rel);
  denied.insert(denied.end(), spec.denied_folders.begin(), spec.denied_folders.end());

  switch (host.sandbox.kind) {
    // The program and arguments pass through unchanged, and the folder lists have no effect.
    case SandboxKind::Kind::None: {
      ProviderCommand c{spec.program.native(), spec.args};
      return c;
    }
    case SandboxKind::Kind::Seatbelt: {
      std::vector<fs::path> writable{spec.scratch};
      writable.insert(writable.end(), spec.needed_folders.begin(), spec.needed_folders.end());
      auto profile = provider_seatbelt_profile(denied, writable);
      if (!profile) return std::unexpected(profile.error());
      ProviderCommand c{host.sandbox.path.native(), {"-p", std::move(*profile), spec.program.native()}};
      c.args.insert(c.args.end(), spec.args.begin(), spec.args.end());
      return c;
    }
    case SandboxKind::Kind::Unavailable:
      return fail(EngineErrorKind::Sandbox, kSandboxUnavailable);
    case SandboxKind::Kind::AppContainer:
      break;
  }
  process::ContainerLaunch launch;
  auto scratch = provider_folder_grant(spec.home, denied, spec.scratch, true);
  if (!scratch) return std::unexpected(scratch.error());
  launch.grants.push_back(std::move(*scratch));
  // These folders are granted for writing, and each is checked against the denied list like the
  // scratch folder; one refusal ends the launch.
  for (const auto& needed : spec.needed_folders) {
    auto grant = provider_folder_grant(spec.home, denied, needed, true);
    if (!grant) return std::unexpected(grant.error());
    launch.grants.push_back(std::move(*grant));
  }
  // The program by the path the view has (its folder's links resolved); the
  // launcher itself needs no grant, it is bound at a fixed path inside.
  const fs::path program_path = program_in_view(spec.program);
  // The same resolved path is used for the grants and for the launched program, so the folders
  // opened for reading belong to the path that is run.
  auto grants = binary_grant(program_path, spec.home, denied);
  if (!grants) return std::unexpected(grants.error());
  for (auto& g : *grants) launch.grants.push_back(std::move(g));
  launch.container = sandbox_container_name(spec.needed_folders);
  auto program = process::launch_text(program_path);
  if (!program) return std::unexpected(program.error());
  launch.program = std::move(*program);
  for (const auto& a : spec.args) {
    auto text = process::launch_text(std::string_view(a));
    if (!text) return std::unexpected(text.error());
    launch.args.push_back(std::move(*text));
  }
  launch.raw = std::nullopt;
  launch.console = false;
  launch.network = true;
  auto encoded = process::encode_container_launch(launch);
  if (!encoded) return std::unexpected(encoded.error());
  // The provider's own program and arguments travel only inside the encoded text; the process
  // started directly is the host's executable.
  return ProviderCommand{host.sandbox.path.native(), {"--orvesta-sandbox", std::move(*encoded)}};
}

Result<ProviderChild> spawn_provider(const ProviderLaunchSpec& spec, const ProviderHost& host) {
  const std::string name = program_name(spec.program);
  // Inside the sandbox a missing program only shows as exit code 1, so it is
  // looked for before the start.
  if (!executable_file(spec.program)) return fail(EngineErrorKind::Unavailable, name + " is not installed");
  // Container launches built here ask for network, so a known network refusal stops them before a
  // command is made.
  if (host.sandbox.kind == SandboxKind::Kind::AppContainer && host.network_refusal) {
    return fail(EngineErrorKind::Sandbox, *host.network_refusal);
  }
  auto command = provider_command(spec, host);
  if (!command) return std::unexpected(command.error());

  process::SpawnOptions options;
  options.program = std::move(command->program);
  options.args = std::move(command->args);
  options.env = spec.env;
  options.working_folder = spec.working_folder.native();
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Pipe;
  // Narrower than SandboxKind::confined(): a Seatbelt launch counts as false here and is tracked
  // by its process group, like an unconfined one. The new group and the choice of job function
  // below must change together.
  const bool confined = host.sandbox.kind == SandboxKind::Kind::AppContainer;
  options.new_process_group = !confined;
  auto child = process::spawn(std::move(options));
  if (!child) {
    if (child.error().error == ENOENT) return fail(EngineErrorKind::Unavailable, name + " is not installed");
    return fail(EngineErrorKind::Sandbox, name + " could not be started in the sandbox");
  }
  auto job = confined ? process::confine_in_job(*child) : process::confine_group_in_job(*child);
  if (!job) return std::unexpected(job.error());  // the child is killed when dropped

  ProviderChild provider;
  // From here the provider object owns the process, so an early return destroys it and thereby
  // kills the child.
  provider.child_ = std::move(*child);
  provider.job_ = std::move(*job);
  provider.tail_ = std::make_shared<StderrTail>();
  if (provider.child_.stderr_pipe) {
    provider.reader_stop_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!provider.reader_stop_) return fail(EngineErrorKind::Sandbox, name + " could not be started in the sandbox");
    // The thread owns the pipe and shares the tail but borrows the stop descriptor as a plain
    // number. That number stays valid because the destructor joins the thread before the eventfd
    // closes. Nothing refers to the provider object itself, so it may be moved while the thread
    // runs.
    provider.reader_ = std::jthread([pipe = std::move(provider.child_.stderr_pipe), tail = provider.tail_,
                                     stop = provider.reader_stop_.get()] {
      char buffer[kStderrReadBytes];
      for (;;) {
        pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        // Tested before the pipe, so a stop wins even while a process keeps writing.
        if (fds[1].revents != 0) break;
        const ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        tail->append(buffer, static_cast<std::size_t>(got));
      }
      // Reached on every way out of the loop, so waiters also wake after a stop or a read error.
      tail->finish();
    });
  } else {
    // With no error pipe there is no reader, so the tail is marked finished to keep callers from
    // waiting out their bound.
    provider.tail_->finish();
  }
  return provider;
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(TimeLimit limit) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const auto room = steady_clock::time_point::max() - now;
  const auto room_seconds = duration_cast<seconds>(room).count();
  // Whole seconds must stay below the room left, which leaves space for a fraction under one
  // second. With 100 seconds of room, a limit of 99 gives an instant and 100 gives none.
  if (room_seconds <= 0 || limit.seconds >= static_cast<std::uint64_t>(room_seconds)) return std::nullopt;
  return now + seconds(static_cast<std::int64_t>(limit.seconds)) + nanoseconds(limit.nanos);
}

Result<ProviderRun> run_provider_command(const ProviderHost& host, const ProviderProgramEntry& entry,
                                         std::vector<std::string> args, TimeLimit limit, RunOptions options) {
  // Declared before the provider, so on return it is destroyed after the child has been killed.
  auto scratch = process::create_scratch_dir(host.scratch_root);
  if (!scratch) return std::unexpected(scratch.error());
  auto program = resolve_provider_program(host, entry);
  if (!program) return std::unexpected(program.error());
  auto spec = provider_environment(host, entry, *program, std::move(args), scratch->path());
  if (!spec) return std::unexpected(spec.error());
  auto provider = spawn_provider(*spec, host);
  if (!provider) return std::unexpected(provider.error());

  // Closing our end gives the provider end of input at once, so it does not wait for data.
  provider->stdin_pipe().reset();
  process::UniqueFd out = std::move(provider->stdout_pipe());
  if (!out) return fail(EngineErrorKind::Sandbox, "the provider's output is unavailable");

  process::UniqueFd stop_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Declared after the eventfd and so destroyed before it; that destructor waits for a callback
  // running on another thread, so no write reaches a closed descriptor. If the stop was already
  // requested, the callback runs during emplace and the first poll sees it.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop_event && options.stop.stop_possible()) {
    const int fd = stop_event.get();
    on_stop.emplace(options.stop, std::function<void()>([fd] {
                      const std::uint64_t one = 1;
                      ssize_t ignored = ::write(fd, &one, sizeof one);
                      (void)ignored;
                    }));
  }

  const auto deadline = deadline_after(limit);
  std::string output;
  bool reading = true;
  bool exited = false;
  bool timed_out = false;
  bool stopped = false;
  process::Child& child = provider->process();
  // Output end and process exit can come in either order, and both are needed. A descendant that
  // holds the output open keeps the loop going after the exit, until the deadline if there is one.
  while (reading || !exited) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_index = -1, exit_index = -1, stop_index = -1;
    if (reading) {
      out_index = static_cast<int>(n);
      fds[n++] = {out.get(), POLLIN, 0};
    }
    if (!exited) {
      exit_index = static_cast<int>(n);
      fds[n++] = {child.pidfd(), POLLIN, 0};
    }
    if (stop_event) {
      stop_index = static_cast<int>(n);
      fds[n++] = {stop_event.get(), POLLIN, 0};
    }
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      // The cast cuts fractions, so one is added to avoid waking just before the deadline: 2.7 ms
      // left becomes 2, and poll waits 3. A wait too long for an int is capped, and the loop then
      // goes round again.
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, std::numeric_limits<int>::max()));
    }
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) {
      timed_out = true;
      break;
    }
    if (ready <= 0) continue;
    if (stop_index >= 0 && fds[stop_index].revents != 0) {
      stopped = true;
      break;
    }
    // Any event leads to a read, since a closed pipe may report only a hang-up and the read of
    // zero bytes is what marks the end.
    if (out_index >= 0 && fds[out_index].revents != 0) {
      char buffer[65536];
      // Keeps the output within the cap: with 1000000 of 1048576 bytes held, the read asks for at
      // most 48576.
      const std::size_t room = options.max_output - output.size();
      const ssize_t got = ::read(out.get(), buffer, std::min(sizeof buffer, room));
      if (got > 0) {
        output.append(buffer, static_cast<std::size_t>(got));
        if (output.size() >= options.max_output) reading = false;  // the rest stays unread
      } else if (got == 0 || errno != EINTR) {
        reading = false;  // end of output, or a read error: keep what was read
      }
    }
    // A zero wait collects the status without blocking; the loop counts the process as exited only
    // once a status is there.
    if (exit_index >= 0 && fds[exit_index].revents != 0) exited = child.wait_for(std::chrono::milliseconds(0)).has_value();
  }
  if (timed_out || stopped) {
    provider->kill();
    if (stopped) return fail(EngineErrorKind::Unavailable, "the provider run was cancelled");
    return fail(EngineErrorKind::Unavailable, "the provider did not answer in time");
  }
  // Ends helpers left in the job, which also lets the error reader finish before the provider is
  // destroyed.
  provider->close_job();
  const auto& status = child.status();
  ProviderRun run;
  // A failing exit code is still a completed run with its output, not an error result.
  run.success = status && status->exited && status->code == 0;
  // Converted once over the whole output, so a character split between two reads stays intact.
  run.output = utf8::lossy(output);
  return run;
}

}  // namespace orv::host
