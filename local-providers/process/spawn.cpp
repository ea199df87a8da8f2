/*
 * Starts a program with fork and execve and holds it through a pidfd. spawn prepares strings,
 * pointers and descriptor moves in a Prepared before forking, has the long-lived Spawner thread
 * fork unless told to use the calling thread, and then reads a report pipe. child_main sets up
 * signals, session and descriptors and ends in execve; an errno on the pipe means a failed start,
 * end of file a running program. The resulting Child kills and reaps its process when destroyed,
 * and its waits and kills go through the pidfd until the status is stored.
 */
#include "local-providers/process/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/sandbox/pidfd.hpp"

extern char** environ;

namespace orv::process {
namespace {

#ifndef SYS_close_range
constexpr long kSysCloseRange = 436;
#else
constexpr long kSysCloseRange = SYS_close_range;
#endif
constexpr unsigned kCloseRangeCloexec = 1U << 2;

// The one long-lived thread every child of the application is forked from.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner spawner;
    return spawner;
  }

  template <class F>
  auto run(F&& job) -> decltype(job()) {
    // A job that itself calls run would otherwise wait for the very thread it is on and never
    // finish.
    if (std::this_thread::get_id() == thread_.get_id()) return job();
    using R = decltype(job());
    std::packaged_task<R()> task(std::forward<F>(job));
    std::future<R> result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      // The queue stores a small lambda with a reference because std::function needs a copyable
      // callable and a packaged_task can only be moved. The caller blocks in get() until the
      // result is there.
      queue_.emplace_back([&task] { task(); });
    }
    wake_.notify_one();
    return result.get();
  }

  ~Spawner() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Spawner() : thread_([this] { loop(); }) {}

  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // After a stop the queue is still worked off first, so no caller stays blocked on a job
        // that was already queued.
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock, so others can queue jobs while a fork is under way.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  // Declared last so that the mutex, the condition and the queue exist before loop starts to use
  // them.
  std::thread thread_;
};

struct FdMove {
  int source;
  int target;
};

// Everything the child needs, prepared before fork so that the child only
// makes async-signal-safe calls.
struct Prepared {
  std::vector<std::string> arg_store;
  std::vector<char*> argv;
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  bool own_env = false;
  std::vector<FdMove> moves;
  std::vector<int> lifted;  // room for the child's lifted copies
  int highest_target = 2;
  const char* program = nullptr;
  const char* cwd = nullptr;
  bool new_session = false;
  bool new_group = false;
  bool kill_with_parent = true;
  pid_t parent = 0;
};

[[noreturn]] void child_main(Prepared& p, int report) noexcept {
  sigset_t none;
  sigemptyset(&none);
  // The signal mask survives execve, so the program would start with whatever the forking thread
  // had blocked.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  // execve resets handlers but leaves ignored signals ignored, so each one is set to its default.
  // The calls for SIGKILL and SIGSTOP fail, which does not matter.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

  // A new session brings a new process group with it, so new_group counts only when new_session is
  // off.
  if (p.new_session) {
    if (setsid() < 0) goto failed;
  } else if (p.new_group) {
    if (setpgid(0, 0) < 0) goto failed;
  }
  if (p.kill_with_parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) goto failed;
    // If the parent ended before prctl took effect, the signal would never come. A parent id that
    // differs from the one noted before the fork shows this, and the child ends itself.
    if (getppid() != p.parent) _exit(127);
  }
  // The report pipe may sit on a target number: it moves above them first, or
  // placing the targets would close it and an exec failure would read as a
  // started child.
  if (report <= p.highest_target) {
    report = fcntl(report, F_DUPFD_CLOEXEC, p.highest_target + 1);
    if (report < 0) _exit(127);
  }
  {
    // First lift every source above all targets, then place them: a source
    // that sits on another move's target is never overwritten early.
    int* lifted = p.lifted.data();
    const std::size_t n = p.moves.size();
    for (std::size_t i = 0; i < n; ++i) {
      lifted[i] = fcntl(p.moves[i].source, F_DUPFD_CLOEXEC, p.highest_target + 1);
      if (lifted[i] < 0) goto failed;
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Each lifted copy lies above the targets, so source and target differ here and dup2 yields
      // a descriptor without close-on-exec. Had they been equal, the flag would have stayed and
      // execve would close the stream.
      if (dup2(lifted[i], p.moves[i].target) < 0) goto failed;
    }
    // Closes the gaps between targets. With one extra target 5, the copies start at 6, targets 0,
    // 1, 2 and 5 are kept, and 3 and 4 are closed.
    for (int fd = 0; fd <= p.highest_target; ++fd) {
      bool kept = false;
      for (std::size_t i = 0; i < n; ++i) kept = kept || p.moves[i].target == fd;
      if (!kept) close(fd);
    }
    // Everything else this process holds must not reach the program.
    if (syscall(kSysCloseRange, p.highest_target + 1, ~0U, kCloseRangeCloexec) != 0) {
      for (int fd = p.highest_target + 1; fd < 65536; ++fd) {
        if (fd != report) fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
  }
  if (p.cwd != nullptr && chdir(p.cwd) != 0) goto failed;
  // Returns only on failure and then falls into the report below. It runs after chdir, so a
  // relative program path is resolved against the working folder.
  execve(p.program, p.argv.data(), p.own_env ? p.envp.data() : environ);
failed:
  {
    const int error = errno;
    ssize_t ignored = write(report, &error, sizeof error);
    (void)ignored;
  }
  _exit(127);
}

std::expected<Child, SpawnFailure> fail_with(int error) { return std::unexpected(SpawnFailure{error}); }

}  // namespace

Child::Child(Child&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The old process is killed and reaped when this local goes out of scope, so the assignment
    // can block until it has ended.
    Child old(std::move(*this));  // ends the process this one held
    stdin_pipe = std::move(other.stdin_pipe);
    stdout_pipe = std::move(other.stdout_pipe);
    stderr_pipe = std::move(other.stderr_pipe);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  // Killing alone would leave a zombie, so the destructor blocks until the process has been
  // reaped.
  if (pidfd_ && !status_) {
    kill();
    reap(true);
  }
}

bool Child::kill() noexcept {
  // Once a status is stored there is nothing left to signal.
  if (!pidfd_ || status_) return false;
  return platform::pidfd_send_signal(pidfd_.get(), SIGKILL) == 0;
}

std::optional<ExitStatus> Child::reap(bool block) noexcept {
  if (status_) return status_;
  if (!pidfd_) return std::nullopt;
  // Must start zeroed: with WNOHANG waitid also returns 0 while the child still runs, and only
  // si_pid staying 0 shows that.
  siginfo_t info{};
  for (;;) {
    const int r = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                         WEXITED | (block ? 0 : WNOHANG));
    if (r == 0) break;
    if (errno == EINTR) continue;
    // Reaped elsewhere (it should not be): report a failed run.
    status_ = ExitStatus{false, 0};
    pidfd_.reset();
    return status_;
  }
  if (info.si_pid == 0) return std::nullopt;
  status_ = info.si_code == CLD_EXITED ? ExitStatus{true, info.si_status} : ExitStatus{false, info.si_status};
  // The status is kept and the pidfd given up, so later calls return the stored status without
  // asking the kernel again.
  pidfd_.reset();
  return status_;
}

std::optional<ExitStatus> Child::wait() noexcept { return reap(true); }

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds bound) noexcept {
  if (status_ || !pidfd_) return status_;
  // A pidfd becomes readable when its process ends, so the wait needs neither a signal handler nor
  // repeated checks.
  if (!wait_readable(pidfd_.get(), bound)) return std::nullopt;
  return reap(false);
}

bool wait_readable(int fd, std::chrono::milliseconds bound) noexcept {
  // A fixed end time keeps interrupted polls from extending the wait: each round only waits for
  // what is left.
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Capped to fit poll's int argument; a time already past becomes 0, which still checks the
    // descriptor once.
    const int r = poll(&p, 1, left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::expected<Child, SpawnFailure> spawn(SpawnOptions options) {
  Prepared p;
  p.arg_store.reserve(options.args.size() + 1);
  p.arg_store.push_back(options.program);
  for (auto& a : options.args) p.arg_store.push_back(std::move(a));
  // Pointers are taken only after the store is complete, because growing the vector would move
  // short strings and leave the pointers dangling. The environment below follows the same order.
  for (auto& a : p.arg_store) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  if (options.env) {
    p.own_env = true;
    for (const auto& [name, value] : *options.env) p.env_store.push_back(name + "=" + value);
    for (auto& e : p.env_store) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
  }
  p.program = p.arg_store.front().c_str();
  // Points into options, which lives until spawn returns and so outlasts the fork.
  p.cwd = options.working_folder.empty() ? nullptr : options.working_folder.c_str();
  p.new_session = options.new_session;
  p.new_group = options.new_process_group;
  p.kill_with_parent = options.kill_with_parent;
  if (p.program[0] == '\0') return fail_with(ENOENT);

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return fail_with(errno);

  Child child;
  UniqueFd child_ends[3];
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    int source = i;
    if (modes[i] == Stdio::Pipe) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return fail_with(errno);
      UniqueFd read_end(ends[0]);
      UniqueFd write_end(ends[1]);
      if (i == 0) {
        // The child reads its standard input and writes the other two, so the ends are swapped for
        // stream 0.
        child_ends[i] = std::move(read_end);
        child.stdin_pipe = std::move(write_end);
      } else {
        child_ends[i] = std::move(write_end);
        (i == 1 ? child.stdout_pipe : child.stderr_pipe) = std::move(read_end);
      }
      source = child_ends[i].get();
    } else if (modes[i] == Stdio::Null || ::fcntl(i, F_GETFD) < 0) {
      source = null_fd.get();
    }
    p.moves.push_back({source, i});
  }
  for (const auto& [source, target] : options.extra_fds) {
    p.moves.push_back({source, target});
    if (target > p.highest_target) p.highest_target = target;
  }

  // Sized here because the child must not allocate memory after the fork.
  p.lifted.assign(p.moves.size(), -1);

  int report_ends[2];
  if (::pipe2(report_ends, O_CLOEXEC) != 0) return fail_with(errno);
  UniqueFd report_read(report_ends[0]);
  UniqueFd report_write(report_ends[1]);

  auto start = [&]() -> pid_t {
    p.parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) child_main(p, report_write.get());
    return pid;
  };
  const pid_t pid = options.from_calling_thread ? start() : Spawner::instance().run(start);
  if (pid < 0) return fail_with(errno);
  // The parent's copy has to go before the read below: while a write end is open here, the read
  // would never see end of file.
  report_write.reset();
  for (auto& end : child_ends) end.reset();

  int error = 0;
  ssize_t got;
  do {
    // Close-on-exec shuts the child's end when execve succeeds, so no bytes means the program was
    // started. Bytes carry the errno of the step that failed.
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status = 0;
    // The failed child has already reported and is exiting; it is reaped here because no Child
    // will hold it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail_with(got == sizeof error && error != 0 ? error : EIO);
  }
  child.pid_ = pid;
  // The child has not been waited for yet, so its pid can't have passed to another process.
  child.pidfd_.reset(platform::pidfd_open(pid));
  if (!child.pidfd_) {
    const int e = errno;
    ::kill(pid, SIGKILL);  // not yet reaped, so the pid is still ours
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail_with(e);
  }
  return child;
}

}  // namespace orv::process
