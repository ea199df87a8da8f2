// End to end: the real executable starts under Xvfb with something hostile in
// place of each of its own files (a FIFO, a link to /dev/zero, a 100 MB file).
// The window must appear, the process must stay small, the file must be left
// exactly as it was (also after the exit, when the window state is saved),
// and standard error must name the ignored file. A last case holds silent
// connections open on the single-instance socket while a second start hands
// over. run_e2e.sh runs it in a private network namespace.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A safety bound: never reached while the application works.
constexpr auto kBound = 60s;
constexpr long kPeakLimitKiB = 300 * 1024;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One start of the real executable with its own home, configuration and
// runtime folders; standard error goes to a file.
class AppProcess {
 public:
  AppProcess(const fs::path& root, std::vector<std::string> args = {}) : root_(root) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view var(*e);
      if (var.starts_with("HOME=") || var.starts_with("XDG_CONFIG_HOME=") || var.starts_with("XDG_RUNTIME_DIR=") ||
          var.starts_with("ASAN_OPTIONS=")) {
        continue;
      }
      vars.emplace_back(var);
    }
    // Under AddressSanitizer freed memory is held back (256 MB by default)
    // and would count as the program's own; a small quarantine keeps the
    // peak close to what the program itself uses.
    std::string asan = "ASAN_OPTIONS=" + env("ASAN_OPTIONS");
    if (asan.size() > 13) asan += ':';
    vars.push_back(asan + "quarantine_size_mb=8:malloc_context_size=8");
    vars.push_back("HOME=" + (root / "home").string());
    vars.push_back("XDG_CONFIG_HOME=" + (root / "home" / ".config").string());
    vars.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), env("ORV_E2E_APP"));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~AppProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  fs::path stderr_path() const { return root_ / "stderr.txt"; }
  std::string stderr_text() const { return read_all(stderr_path()); }

  bool running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  // The exit status after the process ended, waiting at most the bound.
  std::optional<int> wait_exit() {
    const auto until = Clock::now() + kBound;
    while (running() && Clock::now() < until) std::this_thread::sleep_for(20ms);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  // Peak resident memory so far, in KiB.
  long peak_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
  }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Whether a mapped top-level window of the process is on the display.
bool has_viewable_window(Display* display, Window window, Atom pid_atom, pid_t pid) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      const bool ours = type == XA_CARDINAL && count == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      XFree(data);
      if (ours) return true;
    }
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &n)) return false;
  bool found = false;
  for (unsigned int i = 0; i < n && !found; ++i) found = has_viewable_window(display, children[i], pid_atom, pid);
  if (children) XFree(children);
  return found;
}

// Windows come and go while the tree is walked; an error about one that just
// went must not end the test.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Waits until the process shows a window; false when it ended or the bound passed.
bool window_appears(AppProcess& app) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XSetErrorHandler(ignore_x_error);
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const auto until = Clock::now() + kBound;
  bool shown = false;
  while (!shown && app.running() && Clock::now() < until) {
    shown = has_viewable_window(display, DefaultRootWindow(display), pid_atom, app.pid());
    if (!shown) std::this_thread::sleep_for(50ms);
  }
  XCloseDisplay(display);
  return shown;
}

// What a path is, without following a final link.
struct Identity {
  mode_t type = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  std::string link;
  bool operator==(const Identity& o) const {
    return type == o.type && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && link == o.link;
  }
};

std::optional<Identity> identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  Identity id{st.st_mode & S_IFMT, st.st_ino, st.st_size, st.st_mtim, {}};
  if (S_ISLNK(st.st_mode)) id.link = fs::read_symlink(path).string();
  return id;
}

enum class Hostile { Fifo, DevZero, Huge };

struct Case {
  const char* file;
  Hostile kind;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.file;
  std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
  switch (info.param.kind) {
    case Hostile::Fifo: return name + "_fifo";
    case Hostile::DevZero: return name + "_dev_zero";
    case Hostile::Huge: return name + "_100mb";
  }
  return name;
}

// A fresh home, configuration and runtime folder below a new temporary folder.
fs::path fresh_root() {
  char pattern[] = "/tmp/orv-own-files-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return {};
  const fs::path root = pattern;
  fs::create_directories(root / "home" / ".config" / "ai.orvesta.desktop");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  return root;
}

// The bound on the peak. AddressSanitizer's shadow memory and bookkeeping
// alone take the real program near 300 MB, so under it the bound is the
// peak of a start with no files at all plus a margin far below what reading
// any of the hostile files would take.
long peak_limit_kib() {
#if defined(__SANITIZE_ADDRESS__)
  static const long limit = [] {
    const fs::path root = fresh_root();
    AppProcess clean(root);
    long peak = -1;
    if (window_appears(clean)) peak = clean.peak_kib();
    ::kill(clean.pid(), SIGTERM);
    (void)clean.wait_exit();
    std::error_code ec;
    fs::remove_all(root, ec);
    std::printf("clean start: peak %ld KiB\n", peak);
    return peak < 0 ? kPeakLimitKiB : peak + 64 * 1024;
  }();
  return limit;
#else
  return kPeakLimitKiB;
#endif
}

class OwnFiles : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env("ORV_E2E_APP").empty()) << "run through run_e2e.sh";
    root_ = fresh_root();
    ASSERT_FALSE(root_.empty());
    config_ = root_ / "home" / ".config" / "ai.orvesta.desktop";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_;
  fs::path config_;
};

TEST_P(OwnFiles, TheWindowAppearsAndTheFileIsLeftAsItWas) {
  const fs::path file = config_ / GetParam().file;
  switch (GetParam().kind) {
    case Hostile::Fifo:
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      break;
    case Hostile::DevZero:
      fs::create_symlink("/dev/zero", file);
      break;
    case Hostile::Huge: {
      // 100 MB of "0," as a person might paste by mistake.
      std::ofstream out(file, std::ios::binary);
      std::string megabyte;
      while (megabyte.size() < 1'000'000) megabyte += "0,";
      out << "[";
      for (int i = 0; i < 100; ++i) out << megabyte;
      out << "0]";
      break;
    }
  }
  const auto before = identity(file);
  ASSERT_TRUE(before);
  const long limit = peak_limit_kib();

  const auto started = Clock::now();
  AppProcess app(root_);
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(window_appears(app)) << "no window; standard error:\n" << app.stderr_text();
  const auto shown_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  const long peak = app.peak_kib();
  RecordProperty("window_ms", std::to_string(shown_after.count()));
  RecordProperty("peak_kib", std::to_string(peak));
  std::printf("%s: window after %lld ms, peak %ld KiB\n", GetParam().file, static_cast<long long>(shown_after.count()), peak);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, limit);

  // SIGTERM ends it the way closing the window does: the window state is
  // saved at the exit, except over a file that is not ours to replace.
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
  EXPECT_EQ(identity(file), before) << "the file was changed";
  const std::string errors = app.stderr_text();
  EXPECT_NE(errors.find(file.string() + " was ignored: "), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Start, OwnFiles,
    ::testing::Values(Case{"desktop-providers.json", Hostile::Fifo}, Case{"desktop-providers.json", Hostile::DevZero},
                      Case{"desktop-providers.json", Hostile::Huge}, Case{"preferences.json", Hostile::Fifo},
                      Case{"preferences.json", Hostile::DevZero}, Case{"preferences.json", Hostile::Huge},
                      Case{".window-state.json", Hostile::Fifo}, Case{".window-state.json", Hostile::DevZero},
                      Case{".window-state.json", Hostile::Huge}),
    case_name);

int connect_silently(const fs::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using SingleInstance = OwnFiles;

TEST_F(SingleInstance, SilentPeersDoNotStopASecondStartFromHandingOver) {
  AppProcess first(root_);
  ASSERT_TRUE(window_appears(first)) << first.stderr_text();
  const fs::path socket_path = root_ / "run" / "ai.orvesta.desktop.sock";
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(connect_silently(socket_path));
    ASSERT_GE(silent.back(), 0);
  }
  // The second start uses the same folders; it must hand over and end with 0.
  AppProcess second(root_, {"orvesta://chat/settings"});
  EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();
  EXPECT_TRUE(first.running());
  for (int fd : silent) ::close(fd);
  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.wait_exit(), 0) << first.stderr_text();
}

}  // namespace
}  // namespace orv
