// Start-up time of the application: from exec to the first load finished of
// the window `main` on a local page, next to the same figure for a minimal
// GTK + WebKitGTK window that loads the same page.
//
//   shell_startup_benchmark [runs]      (re-runs itself under xvfb-run when
//                                        there is no display)
//
// Each run execs this program in one of two child modes; the child writes one
// byte to descriptor 3 when its page has finished loading, and the driver
// takes the time from just before the exec to that byte.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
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

int run_minimal(const char* url) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 700);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED) report_loaded();
                   }), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 1;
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

// One timed start of this program in `mode`; milliseconds, or -1.
double time_start(const std::string& self, const char* mode, const std::string& url) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  std::vector<std::string> args = {self, mode, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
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
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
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
  if (argc == 3 && std::strcmp(argv[1], "--minimal") == 0) return run_minimal(argv[2]);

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

  // The children keep their settings, window state and website data apart.
  char folder[] = "/tmp/orv-startup-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::setenv(var, folder, 1);

  PageServer server;
  std::vector<double> app, minimal;
  // One warm-up start of each fills the file caches.
  time_start(self, "--minimal", server.url());
  time_start(self, "--app", server.url());
  for (int i = 0; i < runs; ++i) {
    const double a = time_start(self, "--app", server.url());
    const double m = time_start(self, "--minimal", server.url());
    if (a < 0 || m < 0) {
      std::fprintf(stderr, "a start did not report its first load\n");
      return 1;
    }
    app.push_back(a);
    minimal.push_back(m);
  }
  std::filesystem::remove_all(folder);
  const double ma = median(app), mm = median(minimal);
  std::printf("start-up, exec to first load finished, median of %d runs\n", runs);
  std::printf("  orvesta-desktop shell:       %8.1f ms (min %.1f)\n", ma, *std::min_element(app.begin(), app.end()));
  std::printf("  minimal GTK+WebKitGTK window: %8.1f ms (min %.1f)\n", mm, *std::min_element(minimal.begin(), minimal.end()));
  std::printf("  ratio shell / minimal:        %8.2f\n", mm > 0 ? ma / mm : 0.0);
  return 0;
}
