#include "local-providers/process/container.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "local-providers/core/base64.hpp"
#include "local-providers/core/json.hpp"
#include "local-providers/process/fd.hpp"
#include "local-providers/process/spawn.hpp"
#include "local-providers/workspace/paths.hpp"
#include "platform/sandbox/landlock.hpp"
#include "platform/sandbox/pidfd.hpp"

namespace orv::process {
namespace {

// Folders of the system that every confined program may read and execute.
// Everything else of the host (home folders, /root, /srv, /mnt, /media, the
// build trees) is out of reach unless granted.
constexpr std::array<const char*, 16> kSystemReadFolders{
    "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt", "/proc", "/sys",
    // Name resolution: /etc/resolv.conf often points into these.
    "/run/systemd/resolve", "/run/resolvconf", "/run/NetworkManager/resolv.conf",
    "/run/NetworkManager/no-stub-resolv.conf", "/run/connman/resolv.conf"};
// Private, empty tmpfs inside the sandbox.
constexpr std::array<const char*, 3> kPrivateTmpFolders{"/tmp", "/var/tmp", "/dev/shm"};

constexpr int kStderrFd = 3;
constexpr int kLifelineFd = 4;
constexpr int kInfoFd = 5;
constexpr int kBlockFd = 6;
constexpr int kFirstGrantFd = 7;

std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlink(link, target, PATH_MAX);
  if (n <= 0) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

std::string self_path() {
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", target, PATH_MAX);
  if (n <= 0) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

std::size_t depth_of(const std::string& path) { return path_components(path).size(); }

bool is_folder(const std::string& path) {
  struct stat st{};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

void close_from(int first) {
  if (::syscall(SYS_close_range, first, ~0U, 0) != 0) {
    for (int fd = first; fd < 65536; ++fd) ::close(fd);
  }
}

// bwrap's report of the sandbox's first process: {"child-pid": N, ...}.
std::optional<pid_t> read_child_pid(int fd, std::chrono::milliseconds bound) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (text.find('}') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd, left)) return std::nullopt;
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    if (text.size() > 65536) return std::nullopt;
  }
  auto value = json::parse_strict(text);
  if (!value || value->as_object() == nullptr) return std::nullopt;
  for (const auto& member : *value->as_object()) {
    if (member.key != "child-pid") continue;
    auto pid = json::read_unsigned(member.value, 1U << 22);
    if (!pid || *pid == 0) return std::nullopt;
    return static_cast<pid_t>(*pid);
  }
  return std::nullopt;
}

// Connects the sandbox's network namespace to the internet through pasta:
// addresses and routes copied from the host, no port forwarded either way,
// and the gateway address not mapped to the host's loopback. pasta stays in
// the foreground as this launcher's child (it holds the namespace, so it
// would not end by itself) and reports readiness by writing its pid file into
// a pipe.
std::optional<Child> connect_user_network(const std::string& pasta, pid_t sandbox, std::chrono::milliseconds bound) {
  // The namespace's network is fixed at its creation, but bubblewrap may nest
  // further user namespaces while it sets up: pasta joins the user namespace
  // that owns the network namespace, found from the namespace itself.
  UniqueFd netns(::open(("/proc/" + std::to_string(sandbox) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
  if (!netns) return std::nullopt;
  UniqueFd userns(::ioctl(netns.get(), NS_GET_USERNS));
  if (!userns) return std::nullopt;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd ready_read(ends[0]);
  UniqueFd ready_write(ends[1]);
  constexpr int kReadyFd = 3, kUserNsFd = 4, kNetNsFd = 5;
  SpawnOptions o;
  o.program = pasta;
  o.args = {"--foreground", "--pid", "/proc/self/fd/" + std::to_string(kReadyFd), "--config-net", "--quiet",
            "--runas", std::to_string(::geteuid()) + ":" + std::to_string(::getegid()), "--no-map-gw", "-t", "none",
            "-u", "none", "-T", "none", "-U", "none", "--no-netns-quit", "--userns",
            "/proc/self/fd/" + std::to_string(kUserNsFd), "--netns", "/proc/self/fd/" + std::to_string(kNetNsFd)};
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Null;
  o.stderr_mode = Stdio::Null;
  o.extra_fds.push_back({ready_write.get(), kReadyFd});
  o.extra_fds.push_back({userns.get(), kUserNsFd});
  o.extra_fds.push_back({netns.get(), kNetNsFd});
  o.working_folder = "/";
  o.from_calling_thread = true;
  o.kill_with_parent = true;
  auto child = spawn(std::move(o));
  if (!child) return std::nullopt;
  ready_write.reset();
  char pid_text[32];
  if (!wait_readable(ready_read.get(), bound) || ::read(ready_read.get(), pid_text, sizeof pid_text) <= 0) {
    return std::nullopt;  // pasta is killed with its Child
  }
  return std::move(*child);
}

// Descriptors from 3 up are closed, except `keep`.
void close_all_from_3_except(int keep) {
  if (keep < 3) {
    close_from(3);
    return;
  }
  for (int fd = 3; fd < keep; ++fd) ::close(fd);
  close_from(keep + 1);
}

}  // namespace

const std::vector<std::string>& system_read_folders() {
  static const std::vector<std::string> folders(kSystemReadFolders.begin(), kSystemReadFolders.end());
  return folders;
}

std::string encode_policy(const ConfinementPolicy& policy) {
  json::Writer w;
  w.begin_object();
  w.key("read").begin_array();
  for (const auto& p : policy.read) w.value(p);
  w.end_array();
  w.key("write").begin_array();
  for (const auto& p : policy.write) w.value(p);
  w.end_array();
  w.key("network").value(policy.network);
  w.key("stderr_fd").value(policy.stderr_fd);
  w.key("lifeline_fd").value(policy.lifeline_fd);
  w.end_object();
  return base64url_encode(std::string_view(w.str()));
}

std::optional<ConfinementPolicy> decode_policy(std::string_view text) {
  auto bytes = base64url_decode(text);
  if (!bytes) return std::nullopt;
  auto value = json::parse_strict(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!value) return std::nullopt;
  static constexpr std::array<json::FieldSpec, 5> fields{{{"read", false, false},
                                                          {"write", false, false},
                                                          {"network", false, false},
                                                          {"stderr_fd", false, false},
                                                          {"lifeline_fd", false, false}}};
  auto f = json::match_record(*value, fields, "ConfinementPolicy");
  if (!f) return std::nullopt;
  for (const json::Value* v : *f) {
    if (v == nullptr) return std::nullopt;
  }
  auto read = json::read_string_array(*(*f)[0]);
  auto write = json::read_string_array(*(*f)[1]);
  auto network = json::read_bool(*(*f)[2]);
  auto err = json::read_signed(*(*f)[3], -1, 1024);
  auto lifeline = json::read_signed(*(*f)[4], -1, 1024);
  if (!read || !write || !network || !err || !lifeline) return std::nullopt;
  return ConfinementPolicy{std::move(*read), std::move(*write), *network, static_cast<int>(*err),
                           static_cast<int>(*lifeline)};
}

std::vector<std::string> bwrap_arguments(const BwrapPlan& plan) {
  std::vector<std::string> a{plan.bwrap,
                             "--die-with-parent",
                             "--unshare-user",
                             "--unshare-pid",
                             "--unshare-ipc",
                             "--unshare-cgroup-try"};
  if (!plan.network || plan.user_network) a.emplace_back("--unshare-net");
  if (plan.network && plan.user_network) {
    a.emplace_back("--info-fd");
    a.emplace_back(std::to_string(plan.user_network->first));
    a.emplace_back("--block-fd");
    a.emplace_back(std::to_string(plan.user_network->second));
  }
  for (const char* arg : {"--disable-userns", "--cap-drop", "ALL", "--ro-bind", "/", "/", "--dev", "/dev", "--proc",
                          "/proc"}) {
    a.emplace_back(arg);
  }
  for (const char* tmp : kPrivateTmpFolders) {
    a.emplace_back("--tmpfs");
    a.emplace_back(tmp);
  }
  if (plan.runtime_dir) {
    a.emplace_back("--tmpfs");
    a.emplace_back(*plan.runtime_dir);
  }
  // Outer folders first, so that a grant inside another grant keeps its own
  // mount (and with it its own write flag) on top.
  std::vector<const OpenedGrant*> order;
  for (const auto& g : plan.grants) order.push_back(&g);
  std::stable_sort(order.begin(), order.end(),
                   [](const OpenedGrant* x, const OpenedGrant* y) { return depth_of(x->path) < depth_of(y->path); });
  for (const OpenedGrant* g : order) {
    a.emplace_back(g->write ? "--bind-fd" : "--ro-bind-fd");
    a.emplace_back(std::to_string(g->fd));
    a.emplace_back(g->path);
  }
  if (!plan.console) a.emplace_back("--new-session");
  if (!plan.working_folder.empty()) {
    a.emplace_back("--chdir");
    a.emplace_back(plan.working_folder);
  }
  a.emplace_back("--setenv");
  a.emplace_back(kPolicyVariable);
  a.emplace_back(plan.policy);
  a.emplace_back("--");
  a.emplace_back(plan.self);
  a.emplace_back("--orvesta-sandbox-run");
  a.emplace_back(plan.run_record);
  return a;
}

int run_container_launch(const ContainerLaunch& launch, const LauncherOptions& options) {
  // 1. Grants: make missing write grants, open every grant.
  std::vector<UniqueFd> opened;
  BwrapPlan plan;
  ConfinementPolicy policy;
  for (const Grant& grant : launch.grants) {
    if (grant.path.empty() || grant.path.front() != '/' || has_nul(grant.path)) return 1;
    if (grant.write) {
      std::error_code ec;
      std::filesystem::create_directories(grant.path, ec);
      if (ec) return 1;
    }
    UniqueFd fd(::open(grant.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return 1;
    std::string canonical = fd_path(fd.get());
    if (canonical.empty() || canonical.front() != '/') return 1;
    // A writable root would undo the read-only view of the system.
    if (grant.write && canonical == "/") return 1;
    const int number = kFirstGrantFd + static_cast<int>(opened.size());
    plan.grants.push_back({number, canonical, grant.write});
    (grant.write ? policy.write : policy.read).push_back(canonical);
    opened.push_back(std::move(fd));
  }

  // 2. The run record for the runner inside.
  auto record = encode_contained_run({launch.program, launch.args, launch.raw, launch.console});
  if (!record) return 1;

  plan.bwrap = options.bwrap;
  plan.self = options.self.empty() ? self_path() : options.self;
  if (plan.self.empty()) return 1;
  plan.network = launch.network;
  plan.console = launch.console;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && is_folder(runtime)) {
    plan.runtime_dir = std::string(runtime);
    policy.write.emplace_back(runtime);
  }
  for (const char* tmp : kPrivateTmpFolders) policy.write.emplace_back(tmp);
  {
    char cwd[PATH_MAX + 1];
    if (::getcwd(cwd, sizeof cwd) != nullptr) plan.working_folder = cwd;
  }
  policy.network = launch.network;
  policy.stderr_fd = kStderrFd;
  policy.lifeline_fd = kLifelineFd;
  plan.run_record = std::move(*record);
  plan.policy = encode_policy(policy);

  // 3. bubblewrap itself reports its failures on standard error; the launcher
  // prints nothing, so its stream goes to /dev/null and the program's real
  // standard error waits at a fixed descriptor for the runner to put back.
  struct Started {
    Child sandbox;
    std::optional<Child> network;
    UniqueFd lifeline;  // the write end, held until the launcher ends
  };
  auto start = [&](bool user_network) -> std::optional<Started> {
    UniqueFd info_read, info_write, block_read, block_write;
    int life[2];
    if (::pipe2(life, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd lifeline_read(life[0]);
    UniqueFd lifeline_write(life[1]);
    plan.user_network.reset();
    if (user_network) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
      info_read.reset(ends[0]);
      info_write.reset(ends[1]);
      if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
      block_read.reset(ends[0]);
      block_write.reset(ends[1]);
      plan.user_network = std::make_pair(kInfoFd, kBlockFd);
    }
    SpawnOptions spawn_options;
    auto argv = bwrap_arguments(plan);
    spawn_options.program = argv.front();
    spawn_options.args.assign(argv.begin() + 1, argv.end());
    spawn_options.stderr_mode = Stdio::Null;
    spawn_options.extra_fds.push_back({STDERR_FILENO, kStderrFd});
    spawn_options.extra_fds.push_back({lifeline_read.get(), kLifelineFd});
    if (user_network) {
      spawn_options.extra_fds.push_back({info_write.get(), kInfoFd});
      spawn_options.extra_fds.push_back({block_read.get(), kBlockFd});
    }
    for (std::size_t i = 0; i < opened.size(); ++i) {
      spawn_options.extra_fds.push_back({opened[i].get(), plan.grants[i].fd});
    }
    spawn_options.from_calling_thread = true;
    spawn_options.kill_with_parent = true;
    auto child = spawn(std::move(spawn_options));
    if (!child) return std::nullopt;
    lifeline_read.reset();
    Started started{std::move(*child), std::nullopt, std::move(lifeline_write)};
    if (user_network) {
      info_write.reset();
      block_read.reset();
      auto sandbox = read_child_pid(info_read.get(), options.network_setup_bound);
      if (sandbox) started.network = connect_user_network(options.pasta, *sandbox, options.network_setup_bound);
      if (!started.network) {
        // The sandbox still waits before its program; it must not go on once
        // its wait ends, so it is killed first (its lifeline closes too).
        if (sandbox) {
          UniqueFd pidfd(platform::pidfd_open(*sandbox));
          if (pidfd) platform::pidfd_send_signal(pidfd.get(), SIGKILL);
        }
        return std::nullopt;
      }
      const char go = 1;
      if (::write(block_write.get(), &go, 1) != 1) return std::nullopt;
    }
    return started;
  };

  // With network the program gets a namespace of its own behind pasta; where
  // pasta is missing or cannot connect the namespace, the host network.
  const bool try_user_network = launch.network && !options.pasta.empty() && ::access(options.pasta.c_str(), X_OK) == 0;
  std::optional<Started> started = start(try_user_network);
  if (!started && try_user_network) started = start(false);
  if (!started) return 1;
  opened.clear();
  auto status = started->sandbox.wait();
  if (!status) return 1;
  return status->folded();
}

int run_contained(const ContainedRun& run) {
  // No raw command-line tail on Linux: arguments always travel one by one.
  if (run.raw) return 1;
  if (run.program.empty() || has_nul(run.program)) return 1;
  for (const auto& a : run.args) {
    if (has_nul(a)) return 1;
  }

  ConfinementPolicy policy;
  if (const char* text = std::getenv(kPolicyVariable); text != nullptr) {
    auto decoded = decode_policy(text);
    if (!decoded) return 1;
    policy = std::move(*decoded);
    ::unsetenv(kPolicyVariable);
    if (policy.stderr_fd > STDERR_FILENO) {
      if (::fcntl(policy.stderr_fd, F_GETFD) >= 0 && ::dup2(policy.stderr_fd, STDERR_FILENO) < 0) return 1;
    }
  } else {
    // Started without a launcher: nothing is granted, nothing may be written.
    policy.network = false;
  }
  // Only the standard streams reach the program; the lifeline stays here.
  const int lifeline = policy.lifeline_fd > STDERR_FILENO && ::fcntl(policy.lifeline_fd, F_GETFD) >= 0 ? policy.lifeline_fd : -1;
  close_all_from_3_except(lifeline);
  if (lifeline >= 0) {
    if (::fcntl(lifeline, F_SETFD, FD_CLOEXEC) != 0) return 1;
    if (wait_readable(lifeline, std::chrono::milliseconds(0))) return 1;  // the launcher is already gone
  }

  platform::LandlockPolicy rules;
  for (const char* folder : kSystemReadFolders) rules.rules.push_back({folder, platform::PathAccess::ReadExecute});
  rules.rules.push_back({"/dev", platform::PathAccess::Device});
  for (const auto& p : policy.read) rules.rules.push_back({p, platform::PathAccess::ReadExecute});
  for (const auto& p : policy.write) rules.rules.push_back({p, platform::PathAccess::ReadWrite});
  rules.deny_tcp = !policy.network;
  rules.scope_ipc = true;
  if (platform::landlock_restrict_self(rules) < 0) return 1;

  SpawnOptions options;
  options.program = run.program;
  options.args = run.args;
  options.new_session = !run.console;
  options.from_calling_thread = true;
  options.kill_with_parent = true;
  auto child = spawn(std::move(options));
  if (!child) return 1;
  if (lifeline >= 0) {
    for (;;) {
      pollfd fds[2] = {{child->pidfd(), POLLIN, 0}, {lifeline, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) return 1;  // the launcher died: the program dies with this runner
    }
  }
  auto status = child->wait();
  if (!status) return 1;
  return status->folded();
}

}  // namespace orv::process
