// Output throughput of a terminal: `cat` of a 100 MB text file in a confined
// shell on a pty, each read turned into an output event and handed to a
// channel sink, against the same `cat` on a bare openpty read loop that only
// counts bytes. Prints both rates, the ratio and the reading side's CPU per
// MB. The program is its own sandbox launcher, as the application is.
#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "app/terminal/registry.hpp"
#include "local-providers/process/sandbox_main.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFileBytes = 100u << 20;
constexpr int kRounds = 3;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

struct Figures {
  double seconds = 0;  // from the first output to its end
  double cpu = 0;      // of this process over the same stretch
  std::size_t bytes = 0;
};

// Text lines of printable characters, as a build log or a listing would be.
void write_file(const fs::path& path) {
  std::mt19937 random(7);
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (std::size_t written = 0; written < kFileBytes; written += line.size()) {
    line.assign(20 + random() % 100, 'x');
    for (char& c : line) c = static_cast<char>(' ' + random() % 95);
    line.back() = '\n';
    out << line;
  }
}

// The reference: the shell and `cat` on a pty of their own, read in a plain
// loop with a large buffer.
std::optional<Figures> bare_pty(const fs::path& file) {
  int master = -1, slave = -1;
  winsize ws{24, 80, 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return std::nullopt;
  const std::string command = "cat '" + file.string() + "'";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    if (slave > 2) ::close(slave);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(slave);
  if (pid < 0) return std::nullopt;
  Figures f;
  static char buffer[1 << 16];
  std::optional<Clock::time_point> first;
  double cpu_start = 0;
  for (;;) {
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EIO once the shell's side is gone
    if (!first) {
      first = Clock::now();
      cpu_start = cpu_seconds();
    }
    f.bytes += static_cast<std::size_t>(got);
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - *first).count();
  f.cpu = cpu_seconds() - cpu_start;
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return f;
}

// The terminal: the real session, its output reader and events, into a sink
// that keeps each event the way a channel's queue would until it is sent.
std::optional<Figures> terminal(const orv::terminal::TerminalConfig& config, const fs::path& folder,
                                const fs::path& file) {
  std::mutex lock;
  std::condition_variable done;
  bool exited = false;
  std::size_t encoded = 0, padding = 0;
  std::optional<Clock::time_point> first;
  double cpu_start = 0;
  Figures f;
  orv::terminal::EventSink sink = [&](std::string json) {
    std::string held = std::move(json);  // what a channel takes over
    std::lock_guard guard(lock);
    if (held == orv::terminal::exit_event()) {
      f.seconds = std::chrono::duration<double>(Clock::now() - first.value_or(Clock::now())).count();
      f.cpu = cpu_seconds() - cpu_start;
      exited = true;
      done.notify_all();
      return;
    }
    if (!first) {
      first = Clock::now();
      cpu_start = cpu_seconds();
    }
    // {"kind":"output","data":"…"}: 25 bytes before the data, 2 after.
    const std::size_t data = held.size() - 27;
    encoded += data;
    padding += held[held.size() - 3] == '=' ? (held[held.size() - 4] == '=' ? 2 : 1) : 0;
  };
  orv::terminal::TerminalRegistry registry;
  auto pages = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto opened = orv::terminal::open_terminal(registry, config, folder, {24, 80}, "cat '" + file.string() + "'",
                                             std::move(sink), pages, 0);
  if (!opened) {
    std::fprintf(stderr, "the terminal could not be opened: %s\n", opened.error().message.c_str());
    return std::nullopt;
  }
  {
    std::unique_lock guard(lock);
    done.wait(guard, [&] { return exited; });
  }
  registry.close_all();
  f.bytes = encoded / 4 * 3 - padding;
  return f;
}

void print(const char* name, const Figures& f) {
  const double mb = static_cast<double>(f.bytes) / 1e6;
  std::printf("%-22s %8.1f MB/s  %6.3f s  %7.2f ms CPU per MB  (%zu bytes)\n", name, mb / f.seconds, f.seconds,
              f.cpu * 1e3 / mb, f.bytes);
}

int run() {
  char templ[] = "/tmp/orv-terminal-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const fs::path base = fs::canonical(templ);
  const fs::path home = base / "home", folder = home / "bench", file = folder / "output.txt";
  fs::create_directories(folder);
  write_file(file);

  orv::terminal::TerminalConfig config;
  config.launcher = fs::read_symlink("/proc/self/exe");
  config.home = home;
  config.shell = "/bin/sh";
  config.scratch_root = base / "scratch";
  config.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}};

  std::optional<Figures> best_bare, best_terminal;
  for (int round = 0; round < kRounds; ++round) {
    auto bare = bare_pty(file);
    auto term = terminal(config, folder, file);
    if (!bare || !term) {
      fs::remove_all(base);
      return 1;
    }
    if (!best_bare || bare->seconds < best_bare->seconds) best_bare = bare;
    if (!best_terminal || term->seconds < best_terminal->seconds) best_terminal = term;
  }
  std::printf("cat of %zu MB, best of %d:\n", kFileBytes >> 20, kRounds);
  print("bare openpty loop", *best_bare);
  print("terminal to the sink", *best_terminal);
  const double ratio = (static_cast<double>(best_terminal->bytes) / best_terminal->seconds) /
                       (static_cast<double>(best_bare->bytes) / best_bare->seconds);
  std::printf("ratio (terminal / bare): %.2f  (goal: at least 0.50)\n", ratio);
  fs::remove_all(base);
  return best_terminal->bytes == best_bare->bytes ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  const int role = orv::process::sandbox_main(argc, argv, [&]() -> orv::Result<void> {
    code = run();
    return {};
  });
  return role != 0 ? role : code;
}
