// Start-up time of the application: from exec to the first load finished of
// the window `main` on a local page, next to the same figure for a standalone
// minimal GTK + WebKitGTK program (shell_startup_minimal, built beside this
// one) that loads the same page.
//
//   shell_startup_benchmark [runs]      (re-runs itself under xvfb-run when
//                                        there is no display)
//
// Runs come in pairs, the application then the minimal program. Each child
// writes one byte to descriptor 3 when its page has finished loading; the
// driver takes the time from just before the exec to that byte, then ends
// the child's whole process group (WebKit's own processes included) and
// waits until none of it is left before the next start. Prints each pair's
// ratio, and the ratios' median, spread and range.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/run_app.hpp"

extern char** environ;

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bench</title></head>"
    "<body><h1>Start-up benchmark</h1><p>A small local page.</p></body></html>";

void report_loaded() {
  const char byte = 1;
  (void)!::write(3, &byte, 1);
  ::_exit(0);
}

int run_application(const char* url) {
  orv::shell::StartOptions options;
  options.first_address = url;
  options.on_first_load_finished = report_loaded;
  auto r = orv::shell::run_application(options);
  if (!r) std::fprintf(stderr, "%s\n", r.error().text().c_str());
  return 1;
}

// Serves the page to every connection until stopped.
class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const bool page = request.starts_with("GET / ");
      const std::string body = page ? kPage : "";
      const std::string head = std::string(page ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                               "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n";
      const std::string out = head + body;
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Ends the process group `group` and reaps it (this program is the
// subreaper of every orphan of its children), waiting until it is empty.
void end_group(pid_t group) {
  ::kill(-group, SIGKILL);
  for (int i = 0; i < 2000; ++i) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (::kill(-group, 0) != 0 && errno == ESRCH) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(-group, SIGKILL);
  }
  std::fprintf(stderr, "a child's processes did not end\n");
}

// One timed start of `program` with `args`; milliseconds, or -1.
double time_start(const std::string& program, std::vector<std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return -1;
  }
  char byte = 0;
  const ssize_t n = ::read(fds[0], &byte, 1);
  const auto end = std::chrono::steady_clock::now();
  ::close(fds[0]);
  end_group(pid);
  if (n != 1) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--app") == 0) return run_application(argv[2]);

  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("ORV_BENCH_UNDER_XVFB")) {
    std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "env", "ORV_BENCH_UNDER_XVFB=1", "/proc/self/exe"};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::string self(4096, '\0');
    const ssize_t len = ::readlink("/proc/self/exe", self.data(), self.size());
    if (len <= 0) return 1;
    self.resize(static_cast<std::size_t>(len));
    args[6] = self;
    std::vector<char*> xargv;
    for (auto& a : args) xargv.push_back(a.data());
    xargv.push_back(nullptr);
    ::execvp("xvfb-run", xargv.data());
    std::perror("xvfb-run");
    return 1;
  }

  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string self(4096, '\0');
  const ssize_t len = ::readlink("/proc/self/exe", self.data(), self.size());
  if (len <= 0) return 1;
  self.resize(static_cast<std::size_t>(len));
  const std::string minimal_program = (std::filesystem::path(self).parent_path() / "shell_startup_minimal").string();
  if (::access(minimal_program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s is missing: build the target shell_startup_minimal\n", minimal_program.c_str());
    return 1;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  // The children keep their settings, window state and website data apart.
  char folder[] = "/tmp/orv-startup-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::setenv(var, folder, 1);

  PageServer server;
  std::vector<double> app, minimal, ratios;
  // One warm-up start of each fills the file caches.
  time_start(minimal_program, {server.url()});
  time_start(self, {"--app", server.url()});
  for (int i = 0; i < runs; ++i) {
    const double a = time_start(self, {"--app", server.url()});
    const double m = time_start(minimal_program, {server.url()});
    if (a < 0 || m < 0) {
      std::fprintf(stderr, "a start did not report its first load\n");
      return 1;
    }
    app.push_back(a);
    minimal.push_back(m);
    ratios.push_back(a / m);
  }
  std::filesystem::remove_all(folder);
  std::printf("start-up, exec to first load finished, %d pairs (application, then minimal program)\n", runs);
  for (int i = 0; i < runs; ++i) {
    std::printf("  pair %2d: shell %7.1f ms, minimal %7.1f ms, ratio %.3f\n", i + 1, app[static_cast<std::size_t>(i)],
                minimal[static_cast<std::size_t>(i)], ratios[static_cast<std::size_t>(i)]);
  }
  double mean = 0;
  for (double r : ratios) mean += r;
  mean /= static_cast<double>(ratios.size());
  double variance = 0;
  for (double r : ratios) variance += (r - mean) * (r - mean);
  const double deviation = ratios.size() > 1 ? std::sqrt(variance / static_cast<double>(ratios.size() - 1)) : 0.0;
  std::printf("  orvesta-desktop shell:          median %8.1f ms (min %.1f)\n", median(app), *std::min_element(app.begin(), app.end()));
  std::printf("  minimal GTK+WebKitGTK program:  median %8.1f ms (min %.1f)\n", median(minimal),
              *std::min_element(minimal.begin(), minimal.end()));
  std::printf("  ratio shell / minimal per pair: median %.3f, mean %.3f, standard deviation %.3f, range %.3f to %.3f "
              "(goal: at most 1.05)\n",
              median(ratios), mean, deviation, *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}
