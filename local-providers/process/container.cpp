#include "local-providers/process/container.hpp"

#include <fcntl.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <linux/keyctl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include <cstring>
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
#include "platform/sandbox/seccomp.hpp"

namespace orv::process {
namespace {

// The system folders of the view, bound read-only (or as the links they are).
// Everything else of the host (home folders, /root, /srv, /mnt, /media, /var,
// /sys, the build trees) is absent unless granted.
constexpr std::array<const char*, 9> kSystemFolders{"/usr", "/bin", "/sbin", "/lib", "/lib32",
                                                    "/lib64", "/libx32", "/etc", "/opt"};
// Name resolution: /etc/resolv.conf often points into these; the rest of /run
// (the system bus, the person's runtime folder) stays out of the view.
constexpr std::array<const char*, 5> kNameResolution{
    "/run/systemd/resolve", "/run/resolvconf", "/run/NetworkManager/resolv.conf",
    "/run/NetworkManager/no-stub-resolv.conf", "/run/connman/resolv.conf"};
// Folders that every confined program may read and execute.
constexpr std::array<const char*, 15> kSystemReadFolders{
    "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt", "/proc",
    "/run/systemd/resolve", "/run/resolvconf", "/run/NetworkManager/resolv.conf",
    "/run/NetworkManager/no-stub-resolv.conf", "/run/connman/resolv.conf"};
// Private, empty tmpfs inside the sandbox.
constexpr std::array<const char*, 3> kPrivateTmpFolders{"/tmp", "/var/tmp", "/dev/shm"};

constexpr int kStderrFd = 3;
constexpr int kLifelineFd = 4;
constexpr int kInfoFd = 5;
constexpr int kBlockFd = 6;
constexpr int kRunnerFd = 7;
constexpr int kFirstGrantFd = 8;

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
std::optional<Child> connect_user_network(const std::string& pasta, int userns, int netns,
                                          std::chrono::milliseconds bound) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd ready_read(ends[0]);
  UniqueFd ready_write(ends[1]);
  constexpr int kReadyFd = 3, kUserNsFd = 4, kNetNsFd = 5;
  SpawnOptions o;
  o.program = pasta;
  // pasta keeps this launcher's user: it joins the sandbox's namespaces
  // through descriptors that a process switched to another user can no
  // longer open, and it drops its capabilities and isolates itself anyway.
  o.args = {"--foreground", "--pid", "/proc/self/fd/" + std::to_string(kReadyFd), "--config-net", "--quiet",
            "--runas", std::to_string(::geteuid()) + ":" + std::to_string(::getegid())};
  for (const char* arg : {"--no-map-gw", "-t", "none", "-u", "none", "-T", "none", "-U", "none", "--no-netns-quit"}) {
    o.args.emplace_back(arg);
  }
  o.args.emplace_back("--userns");
  o.args.emplace_back("/proc/self/fd/" + std::to_string(kUserNsFd));
  o.args.emplace_back("--netns");
  o.args.emplace_back("/proc/self/fd/" + std::to_string(kNetNsFd));
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Null;
  o.stderr_mode = Stdio::Null;
  o.extra_fds.push_back({ready_write.get(), kReadyFd});
  o.extra_fds.push_back({userns, kUserNsFd});
  o.extra_fds.push_back({netns, kNetNsFd});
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

struct HostAddress {
  int family = AF_INET;
  std::array<unsigned char, 16> bytes{};
};

// Every address of the host's own interfaces but loopback's: local services
// listen there (a container bridge, a VPN, the LAN address).
std::vector<HostAddress> host_addresses() {
  std::vector<HostAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    HostAddress h;
    h.family = a->ifa_addr->sa_family;
    if (h.family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      std::memcpy(h.bytes.data(), &in->sin_addr, 4);
    } else if (h.family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
      std::memcpy(h.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(h);
  }
  ::freeifaddrs(list);
  return out;
}

// In the calling process's network namespace: an "unreachable" route for each
// address. True when every route is in place.
bool add_unreachable_routes(const std::vector<HostAddress>& addresses) {
  UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock) return false;
  std::uint32_t seq = 0;
  for (const HostAddress& a : addresses) {
    struct {
      nlmsghdr header;
      rtmsg route;
      char attributes[64];
    } request{};
    const std::size_t size = a.family == AF_INET ? 4 : 16;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_NEWROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK;
    request.header.nlmsg_seq = ++seq;
    request.route.rtm_family = static_cast<unsigned char>(a.family);
    request.route.rtm_dst_len = static_cast<unsigned char>(size * 8);
    request.route.rtm_table = RT_TABLE_MAIN;
    request.route.rtm_protocol = RTPROT_STATIC;
    request.route.rtm_scope = RT_SCOPE_UNIVERSE;
    request.route.rtm_type = RTN_UNREACHABLE;
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = RTA_DST;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), a.bytes.data(), size);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    if (::send(sock.get(), &request, request.header.nlmsg_len, 0) < 0) return false;
    char reply[1024];
    const ssize_t got = ::recv(sock.get(), reply, sizeof reply, 0);
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return false;
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (header->nlmsg_type != NLMSG_ERROR) return false;
    const auto* error = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(header));
    if (error->error != 0 && error->error != -EEXIST) return false;
  }
  return true;
}

// Makes the host's own addresses unreachable inside the sandbox's network, from
// a short-lived child that joins its namespaces (a process can only join a
// user namespace while it has one thread).
bool block_host_addresses(int userns, int netns) {
  const std::vector<HostAddress> addresses = host_addresses();
  if (addresses.empty()) return true;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::geteuid() != 0 && ::setns(userns, CLONE_NEWUSER) != 0) ::_exit(1);
    if (::setns(netns, CLONE_NEWNET) != 0) ::_exit(1);
    ::_exit(add_unreachable_routes(addresses) ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

std::uint64_t lowered(const char* variable, std::uint64_t value) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return value;
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0' || parsed == 0) return value;
  return std::min<std::uint64_t>(value, parsed);
}

// The path as the kernel names an opened folder: no repeated or trailing
// separators, no "." pieces; none for a ".." piece.
std::optional<std::string> plain_form(const std::string& path) {
  std::string out;
  for (std::string_view part : path_components(path)) {
    if (part == "/") continue;
    if (part == "..") return std::nullopt;
    out.push_back('/');
    out.append(part);
  }
  if (out.empty()) out = "/";
  return out;
}

void tell(const std::string& message) {
  const std::string line = message + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace

const std::vector<std::string>& system_read_folders() {
  static const std::vector<std::string> folders(kSystemReadFolders.begin(), kSystemReadFolders.end());
  return folders;
}

LauncherOptions launcher_options_from_environment() {
  LauncherOptions o;
  o.tmp_bytes = lowered("ORVESTA_SANDBOX_TMP_BYTES", o.tmp_bytes);
  o.shm_bytes = std::min(o.shm_bytes, o.tmp_bytes);
  o.max_tasks = static_cast<unsigned>(lowered("ORVESTA_SANDBOX_MAX_TASKS", o.max_tasks));
  // The program inside never sees them.
  ::unsetenv("ORVESTA_SANDBOX_TMP_BYTES");
  ::unsetenv("ORVESTA_SANDBOX_MAX_TASKS");
  return o;
}

std::vector<SystemEntry> host_system_view() {
  std::vector<SystemEntry> view;
  for (const char* folder : kSystemFolders) {
    struct stat st{};
    if (::lstat(folder, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX + 1];
      const ssize_t n = ::readlink(folder, target, PATH_MAX);
      if (n > 0) view.push_back({folder, std::string(target, static_cast<std::size_t>(n))});
    } else if (S_ISDIR(st.st_mode)) {
      view.push_back({folder, {}});
    }
  }
  return view;
}

std::vector<std::string> root_only_entries(const std::string& folder) {
  std::vector<std::string> hidden;
  struct Pending {
    std::string path;
    int depth;
  };
  std::vector<Pending> stack{{folder, 0}};
  std::size_t seen = 0;
  while (!stack.empty() && seen < 100000) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::opendir(current.path.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      ++seen;
      const std::string path = current.path + "/" + std::string(name);
      struct stat st{};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if ((st.st_mode & S_IXOTH) == 0 || (st.st_mode & S_IROTH) == 0) {
          hidden.push_back(path + "/");
        } else if (current.depth < 16) {
          stack.push_back({path, current.depth + 1});
        }
      } else if (S_ISREG(st.st_mode) && (st.st_mode & S_IROTH) == 0) {
        hidden.push_back(path);
      }
    }
    ::closedir(dir);
  }
  std::sort(hidden.begin(), hidden.end());
  return hidden;
}

int open_folder_no_follow(const std::string& path, bool create) {
  if (path.empty() || path.front() != '/' || has_nul(path)) {
    errno = EINVAL;
    return -1;
  }
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return -1;
  for (std::string_view part : path_components(path)) {
    if (part == "/") continue;
    if (part == "..") {
      errno = EINVAL;
      return -1;
    }
    const std::string name(part);
    int next = ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
      next = ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return -1;
    current.reset(next);
  }
  return current.release();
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
  w.key("max_tasks").value(static_cast<std::int64_t>(policy.max_tasks));
  w.end_object();
  return base64url_encode(std::string_view(w.str()));
}

std::optional<ConfinementPolicy> decode_policy(std::string_view text) {
  auto bytes = base64url_decode(text);
  if (!bytes) return std::nullopt;
  auto value = json::parse_strict(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!value) return std::nullopt;
  static constexpr std::array<json::FieldSpec, 6> fields{{{"read", false, false},
                                                          {"write", false, false},
                                                          {"network", false, false},
                                                          {"stderr_fd", false, false},
                                                          {"lifeline_fd", false, false},
                                                          {"max_tasks", false, false}}};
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
  auto tasks = json::read_unsigned(*(*f)[5], 1U << 22);
  if (!read || !write || !network || !err || !lifeline || !tasks) return std::nullopt;
  return ConfinementPolicy{std::move(*read),          std::move(*write),
                           *network,                  static_cast<int>(*err),
                           static_cast<int>(*lifeline), static_cast<unsigned>(*tasks)};
}

std::vector<std::string> bwrap_arguments(const BwrapPlan& plan) {
  std::vector<std::string> a{plan.bwrap,     "--die-with-parent", "--unshare-user", "--unshare-pid",
                             "--unshare-ipc", "--unshare-uts",     "--unshare-cgroup-try", "--unshare-net"};
  if (plan.network && plan.user_network) {
    a.emplace_back("--info-fd");
    a.emplace_back(std::to_string(plan.user_network->first));
    a.emplace_back("--block-fd");
    a.emplace_back(std::to_string(plan.user_network->second));
  }
  for (const char* arg : {"--disable-userns", "--cap-drop", "ALL"}) a.emplace_back(arg);
  if (plan.as_root) {
    // Root's files stay root's, but nothing inside takes the program for root.
    for (const char* arg : {"--uid", "65534", "--gid", "65534"}) a.emplace_back(arg);
  }
  for (const SystemEntry& e : plan.system) {
    if (e.link.empty()) {
      a.emplace_back("--ro-bind");
      a.emplace_back(e.path);
    } else {
      a.emplace_back("--symlink");
      a.emplace_back(e.link);
    }
    a.emplace_back(e.path);
  }
  for (const char* arg : {"--proc", "/proc", "--dev", "/dev"}) a.emplace_back(arg);
  a.emplace_back("--size");
  a.emplace_back(std::to_string(std::uint64_t{1} << 20));
  a.emplace_back("--tmpfs");
  a.emplace_back("/run");
  for (const char* file : kNameResolution) {
    a.emplace_back("--ro-bind-try");
    a.emplace_back(file);
    a.emplace_back(file);
  }
  for (const char* tmp : kPrivateTmpFolders) {
    const std::uint64_t bound = std::string_view(tmp) == "/dev/shm" ? plan.shm_bytes : plan.tmp_bytes;
    if (bound > 0) {
      a.emplace_back("--size");
      a.emplace_back(std::to_string(bound));
    }
    a.emplace_back("--tmpfs");
    a.emplace_back(tmp);
  }
  for (const auto& hidden : plan.hidden) {
    if (hidden.ends_with('/')) {
      // A folder: an empty one in its place.
      for (const char* arg : {"--size", "4096", "--tmpfs"}) a.emplace_back(arg);
      a.emplace_back(hidden.substr(0, hidden.size() - 1));
    } else {
      a.emplace_back("--ro-bind");
      a.emplace_back("/dev/null");
      a.emplace_back(hidden);
    }
  }
  if (plan.runner_fd >= 0) {
    a.emplace_back("--ro-bind-fd");
    a.emplace_back(std::to_string(plan.runner_fd));
    a.emplace_back(kRunnerPath);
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
  a.emplace_back("--chdir");
  a.emplace_back(plan.working_folder.empty() ? "/" : plan.working_folder);
  a.emplace_back("--setenv");
  a.emplace_back(kPolicyVariable);
  a.emplace_back(plan.policy);
  a.emplace_back("--");
  a.emplace_back(plan.runner_fd >= 0 ? std::string(kRunnerPath) : plan.self);
  a.emplace_back("--orvesta-sandbox-run");
  a.emplace_back(plan.run_record);
  return a;
}

int run_container_launch(const ContainerLaunch& launch, const LauncherOptions& options) {
  // 1. Grants: make missing write grants, open every grant, never through a
  // link (a program with a write grant may have planted one for the next
  // launch), and only when the opened folder is the recorded path.
  std::vector<UniqueFd> opened;
  BwrapPlan plan;
  ConfinementPolicy policy;
  for (const Grant& grant : launch.grants) {
    auto plain = plain_form(grant.path);
    if (!plain || grant.path.empty() || grant.path.front() != '/' || has_nul(grant.path)) return 1;
    UniqueFd fd(open_folder_no_follow(*plain, grant.write));
    if (!fd) return 1;
    if (fd_path(fd.get()) != *plain) return 1;
    // A writable root would undo the read-only view of the system.
    if (grant.write && *plain == "/") return 1;
    const int number = kFirstGrantFd + static_cast<int>(opened.size());
    plan.grants.push_back({number, *plain, grant.write});
    (grant.write ? policy.write : policy.read).push_back(*plain);
    opened.push_back(std::move(fd));
  }

  // 2. The run record for the runner inside.
  auto record = encode_contained_run({launch.program, launch.args, launch.raw, launch.console});
  if (!record) return 1;

  plan.bwrap = options.bwrap;
  plan.self = options.self.empty() ? self_path() : options.self;
  if (plan.self.empty()) return 1;
  // The runner is bound at a fixed path: the executable's own folder may lie
  // in a private tmpfs of the view (/tmp, /run) or outside it altogether.
  UniqueFd runner(::open(plan.self.c_str(), O_PATH | O_CLOEXEC));
  if (!runner) return 1;
  plan.runner_fd = kRunnerFd;
  plan.system = host_system_view();
  plan.as_root = ::geteuid() == 0;
  if (plan.as_root) plan.hidden = root_only_entries();
  plan.tmp_bytes = options.tmp_bytes;
  plan.shm_bytes = options.shm_bytes;
  plan.network = launch.network;
  plan.console = launch.console;
  for (const char* tmp : kPrivateTmpFolders) policy.write.emplace_back(tmp);
  {
    // The working folder when the view has it, else the root.
    char cwd[PATH_MAX + 1];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      const std::string here = cwd;
      bool inside = false;
      for (const auto& g : plan.grants) inside = inside || path_starts_with(here, g.path);
      for (const auto& e : plan.system) inside = inside || (e.link.empty() && path_starts_with(here, e.path));
      plan.working_folder = inside ? here : "/";
    }
  }
  policy.network = launch.network;
  policy.stderr_fd = kStderrFd;
  policy.lifeline_fd = kLifelineFd;
  policy.max_tasks = options.max_tasks;
  plan.run_record = std::move(*record);
  plan.policy = encode_policy(policy);

  // With network the program gets a namespace of its own behind pasta; a
  // machine that cannot give it one refuses the launch rather than share the
  // host's network.
  if (launch.network && (options.pasta.empty() || ::access(options.pasta.c_str(), X_OK) != 0)) {
    tell(std::string(kNetworkRefusal) + "pasta (passt) is not installed");
    return 1;
  }

  // 3. bubblewrap itself reports its failures on standard error; the launcher
  // prints nothing, so its stream goes to /dev/null and the program's real
  // standard error waits at a fixed descriptor for the runner to put back.
  UniqueFd info_read, info_write, block_read, block_write;
  int life[2];
  if (::pipe2(life, O_CLOEXEC) != 0) return 1;
  UniqueFd lifeline_read(life[0]);
  UniqueFd lifeline_write(life[1]);
  if (launch.network) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return 1;
    info_read.reset(ends[0]);
    info_write.reset(ends[1]);
    if (::pipe2(ends, O_CLOEXEC) != 0) return 1;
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
  spawn_options.extra_fds.push_back({runner.get(), kRunnerFd});
  if (launch.network) {
    spawn_options.extra_fds.push_back({info_write.get(), kInfoFd});
    spawn_options.extra_fds.push_back({block_read.get(), kBlockFd});
  }
  for (std::size_t i = 0; i < opened.size(); ++i) {
    spawn_options.extra_fds.push_back({opened[i].get(), plan.grants[i].fd});
  }
  spawn_options.from_calling_thread = true;
  spawn_options.kill_with_parent = true;
  auto sandbox = spawn(std::move(spawn_options));
  if (!sandbox) return 1;
  lifeline_read.reset();
  opened.clear();
  runner.reset();
  std::optional<Child> network;
  if (launch.network) {
    info_write.reset();
    block_read.reset();
    // The sandbox waits before its program until the network is ready; on any
    // failure it is killed while it still waits.
    auto first = read_child_pid(info_read.get(), options.network_setup_bound);
    if (!first) return 1;
    // The namespace's network is fixed at its creation, but bubblewrap may
    // nest further user namespaces while it sets up: pasta joins the user
    // namespace that owns the network namespace, found from the namespace.
    UniqueFd netns(::open(("/proc/" + std::to_string(*first) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd userns(netns ? ::ioctl(netns.get(), NS_GET_USERNS) : -1);
    if (!netns || !userns) return 1;
    network = connect_user_network(options.pasta, userns.get(), netns.get(), options.network_setup_bound);
    if (!network) {
      tell(std::string(kNetworkRefusal) + "pasta cannot connect a network namespace for this user");
      return 1;
    }
    if (!block_host_addresses(userns.get(), netns.get())) return 1;
    const char go = 1;
    if (::write(block_write.get(), &go, 1) != 1) return 1;
  }
  auto status = sandbox->wait();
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

  // A session keyring of its own: the person's keys stay out of reach even
  // before the filter below refuses the keyring calls.
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS) return 1;
  // The process count is kept per user of the sandbox's own user namespace.
  if (policy.max_tasks > 0) {
    const rlimit bound{policy.max_tasks, policy.max_tasks};
    if (::setrlimit(RLIMIT_NPROC, &bound) != 0) return 1;
  }

  platform::LandlockPolicy rules;
  for (const char* folder : kSystemReadFolders) rules.rules.push_back({folder, platform::PathAccess::ReadExecute});
  rules.rules.push_back({"/dev", platform::PathAccess::Device});
  for (const auto& p : policy.read) rules.rules.push_back({p, platform::PathAccess::ReadExecute});
  for (const auto& p : policy.write) rules.rules.push_back({p, platform::PathAccess::ReadWrite});
  rules.deny_tcp = !policy.network;
  rules.scope_ipc = true;
  if (platform::landlock_restrict_self(rules) < 0) return 1;
  if (platform::seccomp_restrict_self() != 0) return 1;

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
