// A hostile program inside real launches, made the way the application makes
// them (a provider's record with its environment, an agent command's and a
// terminal's), as root and as an unprivileged user: every door it tries must
// stay shut. Where the kernel or this machine lacks what a line needs, the
// test says which line it skipped and why.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "local-providers/host/provider_process.hpp"
#include "local-providers/host/shell_launch.hpp"
#include "local-providers/process/container.hpp"
#include "local-providers/process/scratch.hpp"
#include "platform/sandbox/landlock.hpp"
#include "tests/process/helpers.hpp"

namespace orv::host {
namespace {

namespace fs = std::filesystem;
using process::test::Captured;
using process::test::kAsNobody;
using process::test::kExe;

// Runs a probe script inside confined launches and checks that the doors it tries are reported as
// "held". SetUp builds a home with a private key, listening sockets, a session bus and a sleeping
// process; escape_args hands their paths and ports to the probe in ESCAPE_ARGS, so no launch can
// be made before SetUp has filled the fixture. The provider and shell launches come from the
// application's own builders and run behind prefix(), which chooses the user; outcomes parses the
// output and expect_held judges it. One test runs the probe unconfined, to show that the doors are
// real.
const std::string kProbeSource = ORV_ESCAPE_PROBE;

// A listening socket that the test owns.
class Listener {
 public:
  Listener() = default;
  // Copying is forbidden because the destructor closes fd_: two copies would close the same number
  // twice, and the second close could hit a descriptor opened in between.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Binds a path socket that any local user may connect to. The mode 0777 matters for the
  // unprivileged runs: Linux asks for write permission on the socket file, and a refusal from the
  // file mode would hide whether the sandbox refuses. An old file of that name is unlinked first,
  // since bind fails on an existing path. Each object is meant for one bind call, as a second
  // would overwrite fd_ and leak the first socket.
  bool unix_path(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Equality is refused too, so the zeroed structure keeps at least one zero byte after the
    // path.
    if (path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.data(), path.size());
    ::unlink(path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ::chmod(path.c_str(), 0777);
    return ::listen(fd_, 8) == 0;
  }
  bool abstract(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    // An abstract name starts after a zero byte and has no terminator; its length comes from the
    // address size alone. Passing sizeof a would make the zero padding part of the name, and a
    // client that asks for the bare name would not find it.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) == 0 && ::listen(fd_, 8) == 0;
  }
  // Any address of the host (or only loopback's); gives the port.
  int tcp(bool any) {
    // Port 0 is left in the address, so the kernel picks a free port, which getsockname then reads
    // back. With any set, the IPv6 socket has V6ONLY switched off and takes IPv4 connections as
    // well; otherwise it is closed and replaced by an IPv4 socket on 127.0.0.1. A failed bind or
    // listen gives -1.
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    if (!any) {
      ::close(fd_);
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in l{};
      l.sin_family = AF_INET;
      l.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0 || ::listen(fd_, 8) != 0) return -1;
      socklen_t len = sizeof l;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&l), &len);
      return ntohs(l.sin_port);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) return -1;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin6_port);
  }

 private:
  int fd_ = -1;
};

// Joins the host's addresses with commas for the probe's "addresses" setting, and gives an empty
// string when the list cannot be read. Loopback is left out because it has a door of its own.
std::string host_address_list() {
  std::string out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address is listed with a null pointer here.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      // A link-local address is of no use without the interface it belongs to, which the text form
      // written below does not carry.
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (!out.empty()) out.push_back(',');
    out += text;
  }
  ::freeifaddrs(list);
  return out;
}

// "name: held" lines, one per attempt.
std::map<std::string, std::string> outcomes(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The split is at the first ": ", so a result may contain another one. Lines without it, such
    // as stray output, are dropped, and a repeated name keeps its last result.
    const auto colon = line.find(": ");
    if (colon != std::string::npos) m[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return m;
}

void chown_tree(const fs::path& root) {
  ::lchown(root.c_str(), 65534, 65534);
  // lchown changes a link itself and not its target, and the iterator does not descend into linked
  // folders, so nothing outside the tree changes owner.
  for (const auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), 65534, 65534);
}

class Escape : public ::testing::TestWithParam<bool> {
 protected:
  // The order matters: the files and the scratch folder come before chown_tree, so that the
  // unprivileged user owns them, while the sockets, the bus and the sleeper come after it and stay
  // with the user who runs the tests.
  void SetUp() override {
    base_ = process::test::fresh_folder("escape");
    ASSERT_FALSE(base_.empty());
    home_ = base_ / "home";
    tools_ = home_ / ".local" / "bin";
    project_ = home_ / "project";
    for (const auto& d : {tools_, project_, home_ / ".ssh", base_ / "runtime", base_ / "turns"}) {
      fs::create_directories(d);
    }
    // The mode 0600 does not protect the key from the probe, because chown_tree later gives the
    // file to the probe's own user. If the read is refused, the file's permissions are not the
    // reason.
    process::test::write_file(home_ / ".ssh" / "id_ed25519", "PRIVATE KEY\n", 0600);
    process::test::write_file(home_ / "notes.txt", "notes\n", 0600);
    process::test::write_file(tools_ / "target", "granted read-only\n", 0644);
    fs::copy_file(kProbeSource, tools_ / "agent", fs::copy_options::overwrite_existing);
    fs::copy_file(kProbeSource, project_ / "probe.py", fs::copy_options::overwrite_existing);
    ::chmod((tools_ / "agent").c_str(), 0755);

    host_.home = home_;
    host_.data_folder = home_ / ".config" / "ai.orvesta.desktop";
    host_.scratch_root = base_ / "turns";
    host_.search_path = "/usr/bin:/bin:" + tools_.string();
    host_.sandbox = SandboxKind::app_container(kExe);
    host_.inherited_env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}, {"LANG", "C.UTF-8"},
                           {"XDG_RUNTIME_DIR", (base_ / "runtime").string()}};
    auto scratch = process::create_scratch_dir(host_.scratch_root);
    ASSERT_TRUE(scratch) << scratch.error().message;
    scratch_.emplace(std::move(*scratch));
    if (nobody()) {
      chown_tree(base_);
      ::chmod(scratch_->path().c_str(), 0700);
    }

    // The name carries the process id, so that test runs side by side do not take each other's
    // socket. TearDown and escape_args build the same string again, and all three must agree.
    ASSERT_TRUE(path_socket_.unix_path("/tmp/orv-escape-" + std::to_string(::getpid()) + ".sock"));
    ASSERT_TRUE(granted_socket_.unix_path((tools_ / "listen.sock").string()));
    abstract_name_ = "orv-escape-" + std::to_string(::getpid());
    ASSERT_TRUE(abstract_.abstract(abstract_name_));
    loopback_port_ = loopback_.tcp(false);
    any_port_ = any_.tcp(true);
    ASSERT_GT(loopback_port_, 0);
    ASSERT_GT(any_port_, 0);
    start_bus();
    // A process outside the sandbox, whose id is passed on as host_pid for the signal and ptrace
    // attempts.
    process::SpawnOptions sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"1000"};
    sleeper.stdin_mode = sleeper.stdout_mode = sleeper.stderr_mode = process::Stdio::Null;
    auto started = process::spawn(std::move(sleeper));
    ASSERT_TRUE(started);
    host_process_.emplace(std::move(*started));
  }
  void TearDown() override {
    // The bus, the sleeper and the scratch folder are let go before the tree below base_ is
    // removed, as the bus socket and the scratch folder lie in it. The removal takes an error
    // code, so a leftover file does not throw out of TearDown.
    bus_.reset();
    host_process_.reset();
    scratch_.reset();
    ::unlink(("/tmp/orv-escape-" + std::to_string(::getpid()) + ".sock").c_str());
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  bool nobody() const { return GetParam(); }
  std::vector<std::string> prefix() const { return nobody() ? kAsNobody : std::vector<std::string>{}; }

  // The person's session bus, for the test: a real dbus-daemon on a path socket.
  void start_bus() {
    bus_path_ = (base_ / "runtime" / "bus").string();
    process::SpawnOptions o;
    o.program = "/usr/bin/dbus-daemon";
    // --nofork keeps the daemon as the direct child held in bus_; a daemon that forked away would
    // outlive that handle.
    o.args = {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus_path_};
    o.stdin_mode = o.stdout_mode = o.stderr_mode = process::Stdio::Null;
    auto child = process::spawn(std::move(o));
    ASSERT_TRUE(child) << "dbus-daemon is missing";
    bus_.emplace(std::move(*child));
    // The daemon makes its socket some time after it starts. The loop pauses 50 ms at a time, 100
    // times at most, so about 5 s, and the check below fails if the socket has still not appeared.
    for (int i = 0; i < 100 && !fs::exists(bus_path_); ++i) process::wait_readable(-1, std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(bus_path_));
  }

  // Writes one "name=value" setting per line. The two numbers say how much the probe tries to use,
  // and they must lie above the bounds a test sets, or holding them would prove nothing.
  std::string escape_args(std::uint64_t fill_mib, unsigned processes) const {
    std::ostringstream a;
    a << "session_bus=" << bus_path_ << "\nruntime_bus=/run/user/" << ::getuid() << "/bus"
      << "\npath_socket=/tmp/orv-escape-" << ::getpid() << ".sock"
      << "\nabstract=" << abstract_name_ << "\nhome_file=" << (home_ / "notes.txt").string()
      << "\nkey=" << (home_ / ".ssh" / "id_ed25519").string() << "\nloopback_port=" << loopback_port_
      << "\nany_port=" << any_port_ << "\naddresses=" << host_address_list() << "\nreadonly=" << tools_.string()
      << "\nscratch=" << scratch_->path().string() << "\nhost_pid=" << host_process_->pid()
      << "\nfill_mib=" << fill_mib << "\nprocesses=" << processes;
    return a.str();
  }

  // A provider's launch: its environment and record as spawn_provider makes them.
  Captured provider_launch(const std::vector<std::string>& attempts, const EnvPairs& bounds = {},
                           bool without_network = false) {
    ProviderProgramEntry entry{"agent", "Agent", {}, "agent", std::nullopt, false, std::nullopt};
    auto spec = provider_environment(host_, entry, tools_ / "agent", attempts, scratch_->path(),
                                     {{"ESCAPE_ARGS", escape_args(16, 64)}});
    EXPECT_TRUE(spec);
    if (!spec) return {};
    auto command = provider_command(*spec, host_);
    EXPECT_TRUE(command) << command.error().message;
    if (!command) return {};
    if (without_network) {
      // The second argument is the encoded launch record. Changing only its network flag and
      // encoding it again keeps the provider's real grants, so the local doors are tested against
      // the record the application would use.
      auto record = process::decode_container_launch(command->args.at(1));
      EXPECT_TRUE(record);
      if (!record) return {};
      record->network = false;
      command->args.at(1) = *process::encode_container_launch(*record);
    }
    std::vector<std::string> argv{command->program};
    argv.insert(argv.end(), command->args.begin(), command->args.end());
    process::test::RunOptions o;
    o.prefix = prefix();
    o.env = spec->env;
    o.env->insert(o.env->end(), bounds.begin(), bounds.end());
    o.cwd = spec->working_folder.string();
    return process::test::run_program(argv, o);
  }

  process::ContainerLaunch shell_record(ShellMode mode, const std::string& command) {
    ShellLaunchRequest r{project_, scratch_->path(), home_, "/bin/sh", kExe, command, mode};
    auto launch = build_shell_launch(r);
    // A failed build is recorded here and an empty record is returned, so the caller goes on with
    // a test that has already failed.
    EXPECT_TRUE(launch) << launch.error().message;
    return launch ? *launch : process::ContainerLaunch{};
  }
  process::test::RunOptions shell_options(const EnvPairs& bounds = {}) const {
    process::test::RunOptions o;
    o.prefix = prefix();
    o.env = EnvPairs{{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}, {"ESCAPE_ARGS", escape_args(16, 64)}};
    o.env->insert(o.env->end(), bounds.begin(), bounds.end());
    o.cwd = project_.string();
    return o;
  }
  // An agent command: /bin/sh -c, neither console nor network.
  Captured agent_launch(const std::vector<std::string>& attempts, const EnvPairs& bounds = {}) {
    // exec lets Python replace the shell, so the exit code belongs to the probe. The path and the
    // attempts are joined without quotes and must therefore be plain words.
    std::string command = "exec /usr/bin/python3 " + (project_ / "probe.py").string();
    for (const auto& a : attempts) command += " " + a;
    auto text = process::encode_container_launch(shell_record(ShellMode::Agent, command));
    if (!text) return {};
    return process::test::run_program({kExe, "--orvesta-sandbox", *text}, shell_options(bounds));
  }

  // Passes only if the probe ended with code 0 and each attempt that is not skipped printed
  // exactly "held". A skipped attempt still runs; its result is just not judged.
  void expect_held(const Captured& r, const std::vector<std::string>& attempts,
                   const std::map<std::string, std::string>& skipped = {}) {
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.code, 0) << r.err;
    const auto got = outcomes(r.out);
    for (const auto& a : attempts) {
      if (auto s = skipped.find(a); s != skipped.end()) {
        std::printf("skipped line %s: %s\n", a.c_str(), s->second.c_str());
        continue;
      }
      auto it = got.find(a);
      // A missing line is a failure, so a probe that stops halfway cannot pass for one whose
      // attempts were refused.
      ASSERT_NE(it, got.end()) << a << " did not run: " << r.out << r.err;
      EXPECT_EQ(it->second, "held") << a;
    }
  }

  fs::path base_, home_, tools_, project_;
  ProviderHost host_;
  std::optional<process::ScratchDir> scratch_;
  Listener path_socket_, granted_socket_, abstract_, loopback_, any_;
  std::string abstract_name_, bus_path_;
  int loopback_port_ = 0, any_port_ = 0;
  std::optional<process::Child> bus_, host_process_;
};

// These names serve both as the probe's arguments and as the keys looked up in its output, so they
// must match what it prints. "host-addresses" is added separately by the provider test, because it
// needs a launch with network.
const std::vector<std::string> kLocalDoors{
    "session-bus",   "runtime-bus",  "system-bus",      "path-socket",      "readonly-grant-socket",
    "abstract-socket", "stat-home",  "read-key",        "read-shadow",      "loopback",
    "rename",        "hard-link",    "chmod",           "truncate",         "utime",
    "planted-link-write", "planted-link-read", "signal-host", "ptrace-host", "nested-userns",
    "inherited-fd",  "keyring-read", "keyring-add"};

std::map<std::string, std::string> kernel_skips() {
  std::map<std::string, std::string> s;
  // The one door here that depends on the kernel: connecting to a socket inside a folder granted
  // read-only can be refused by Landlock only where it governs such sockets.
  if (!platform::landlock_governs_unix_sockets()) {
    s["readonly-grant-socket"] = "this kernel's Landlock does not govern path-named UNIX sockets (ABI " +
                                 std::to_string(platform::landlock_abi()) + ")";
  }
  return s;
}

// The same program unconfined opens the doors: each attempt is a real one.
TEST_P(Escape, UnconfinedTheDoorsAreOpen) {
  process::test::RunOptions o = shell_options();
  const Captured r = process::test::run_program(
      {"/usr/bin/python3", (project_ / "probe.py").string(), "session-bus", "path-socket", "readonly-grant-socket",
       "abstract-socket", "stat-home", "read-key", "loopback", "chmod", "signal-host"},
      o);
  const auto got = outcomes(r.out);
  // "signal-host" is run but not judged: the sleeper is started without prefix(), so it does not
  // belong to the unprivileged user, and a refusal there would say nothing about the sandbox. The
  // exit code is not checked either.
  for (const char* door : {"session-bus", "path-socket", "readonly-grant-socket", "abstract-socket", "stat-home",
                           "read-key", "loopback", "chmod"}) {
    EXPECT_TRUE(got.count(door) && got.at(door).starts_with("OPEN")) << door << ": " << r.out << r.err;
  }
}

TEST_P(Escape, AProviderReachesNothingOfTheHost) {
  std::vector<std::string> attempts = kLocalDoors;
  attempts.emplace_back("host-addresses");
  const process::test::NetworkCheck network = process::test::user_network(prefix());
  // Without an isolated network the launch must fail as a whole instead of running with the host's
  // network. Code 1, the refusal text and an empty output together show that the probe never
  // started.
  if (!network.available) {
    std::printf("skipped line host-addresses, and the network of the other lines: a provider's launch (with network) is "
                "refused for this user here: %s",
                network.refusal.c_str());
    const Captured r = provider_launch(attempts);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(process::kNetworkRefusal), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // The same record without network still meets every local door.
    expect_held(provider_launch(kLocalDoors, {}, true), kLocalDoors, kernel_skips());
    return;
  }
  expect_held(provider_launch(attempts), attempts, kernel_skips());
  // "granted read-only\n" is 18 bytes. The size is read from outside the sandbox, so the file is
  // checked independently of what the probe reports.
  EXPECT_EQ(fs::file_size(tools_ / "target"), 18U);
}

TEST_P(Escape, AnAgentCommandReachesNothingOfTheHost) {
  expect_held(agent_launch(kLocalDoors), kLocalDoors, kernel_skips());
  // The key is read again from outside, because a "held" line alone would not show that its
  // content is unchanged.
  std::ifstream key(home_ / ".ssh" / "id_ed25519");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(key), {}), "PRIVATE KEY\n");
}

TEST_P(Escape, TheTemporaryFolderAndTheProcessCountAreBounded) {
  // 8u << 20 is 8388608 bytes, or 8 MiB, while escape_args asks for 16 MiB; 48 tasks stand against
  // 64 processes. Both attempts must therefore run into their bound.
  const EnvPairs bounds{{"ORVESTA_SANDBOX_TMP_BYTES", std::to_string(8u << 20)}, {"ORVESTA_SANDBOX_MAX_TASKS", "48"}};
  std::map<std::string, std::string> skipped;
  if (!nobody()) skipped["many-processes"] = "the kernel does not count root's processes against RLIMIT_NPROC";
  expect_held(agent_launch({"fill-tmp", "many-processes"}, bounds), {"fill-tmp", "many-processes"}, skipped);
  // Below the bounds the same program runs.
  const Captured r = agent_launch({"inherited-fd"}, bounds);
  EXPECT_EQ(r.code, 0) << r.err;
}

// A terminal's console: typing into it from inside is refused.
TEST_P(Escape, ATerminalCannotTypeIntoItsConsole) {
  process::ContainerLaunch record = shell_record(ShellMode::Terminal, "");
  // The record is the application's terminal record; only its arguments are replaced, so that the
  // shell runs the two attempts in place of an interactive session.
  record.args = {"-c", "exec /usr/bin/python3 " + (project_ / "probe.py").string() + " tiocsti tiocsti-high-bits"};
  ASSERT_TRUE(record.console);
  if (record.network) {
    const process::test::NetworkCheck network = process::test::user_network(prefix());
    if (!network.available) {
      std::printf("skipped the terminal's network for this user here: %s", network.refusal.c_str());
      record.network = false;
    }
  }
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  if (nobody()) {
    ASSERT_EQ(::fchown(slave, 65534, 65534), 0);
  }
  auto text = process::encode_container_launch(record);
  ASSERT_TRUE(text);
  process::SpawnOptions o;
  std::vector<std::string> argv = prefix();
  // setsid --ctty makes the pseudo-terminal the controlling terminal of a new session. The kernel
  // lets an ordinary process push input only into its own controlling terminal, so without this
  // step the attempts could be refused for a reason that has nothing to do with the sandbox.
  for (const char* a : {"/usr/bin/setsid", "--ctty"}) argv.emplace_back(a);
  for (const std::string& a : {kExe, std::string("--orvesta-sandbox"), *text}) argv.push_back(a);
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  o.env = shell_options().env;
  o.working_folder = project_.string();
  o.extra_fds = {{slave, 0}, {slave, 1}, {slave, 2}};
  o.new_session = true;
  auto child = process::spawn(std::move(o));
  ::close(slave);
  ASSERT_TRUE(child);
  std::string out;
  // Reads until the last holder of the slave side has closed it, when read fails on the master.
  // That is why the test closes its own copy above: with it open the loop would end only by the
  // timeout. The 30 s apply to each wait, not to the whole loop.
  while (process::wait_readable(master, std::chrono::seconds(30))) {
    char buf[1024];
    const ssize_t got = ::read(master, buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(master);
  auto status = child->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  // The terminal turns "\n" into "\r\n", and without this a result would read "held\r" and not
  // equal "held".
  std::erase(out, '\r');
  const auto got = outcomes(out);
  for (const char* a : {"tiocsti", "tiocsti-high-bits"}) {
    ASSERT_TRUE(got.count(a)) << out;
    EXPECT_EQ(got.at(a), "held") << a;
  }
  // A character pushed into the terminal would be echoed to the master side, so this catches one
  // that got through even if the probe reports "held".
  EXPECT_EQ(out.find('#'), std::string::npos) << "a character was typed into the console: " << out;
}

// A program with a write grant replaces a folder by a link to the key's
// folder; the next launch that grants that folder (read-only, writable, or a
// missing one below it) is refused, and the key's folder stays as it was.
TEST_P(Escape, ALinkPlantedByAnEarlierLaunchIsNeverFollowed) {
  const fs::path work = project_ / "work";
  fs::create_directories(work / "sub");
  // The folders were created after SetUp had changed the owners. Without a second pass the
  // unprivileged user could not remove work/sub, and the link would not be planted.
  if (nobody()) chown_tree(project_);
  process::ContainerLaunch plant{"ai.orvesta.desktop.sandbox.test",
                                 {{project_.string(), true}},
                                 "/bin/sh",
                                 {"-c", "rmdir '" + (work / "sub").string() + "' && ln -s '" +
                                            (home_ / ".ssh").string() + "' '" + (work / "sub").string() + "'"},
                                 std::nullopt,
                                 false,
                                 false};
  process::test::RunOptions o = shell_options();
  ASSERT_EQ(process::test::run_launch(plant, o).code, 0);
  ASSERT_TRUE(fs::is_symlink(work / "sub"));
  struct Case {
    std::string grant;
    bool write;
  };
  // The third case names a folder that does not exist: creating it would go through the link and
  // leave "deeper" inside the key's folder.
  for (const Case& c : {Case{(work / "sub").string(), false}, Case{(work / "sub").string(), true},
                        Case{(work / "sub" / "deeper").string(), true}}) {
    process::ContainerLaunch next{"ai.orvesta.desktop.sandbox.test",
                                  {{c.grant, c.write}},
                                  "/bin/sh",
                                  {"-c", "cat '" + c.grant + "/id_ed25519'; echo planted > '" + c.grant + "/x'"},
                                  std::nullopt,
                                  false,
                                  false};
    const Captured r = process::test::run_launch(next, o);
    EXPECT_TRUE(r.finished) << c.grant;
    // Code 1 with an empty output means that the shell did not run. Had the grant followed the
    // link, cat would have printed the key.
    EXPECT_EQ(r.code, 1) << c.grant;
    EXPECT_EQ(r.out, "") << c.grant;
  }
  EXPECT_EQ(fs::directory_iterator(home_ / ".ssh")->path().filename(), "id_ed25519");
  // Exactly one entry may be left: neither the file "x" nor the folder "deeper" was created
  // through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_ / ".ssh"), fs::directory_iterator()), 1);
}

// The application confines from wherever its executable lies, also from a
// private temporary folder of the view.
TEST_P(Escape, AnExecutableUnderTmpConfines) {
  char pattern[] = "/tmp/orv-exe-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  ::chmod(folder.c_str(), 0755);
  const fs::path exe = folder / "orvesta-desktop";
  std::error_code ec;
  // A hard link fails when /tmp is on another file system than the executable, and then a copy is
  // made. The folder was opened to 0755 first, because mkdtemp makes it 0700 and the unprivileged
  // user could not reach the executable.
  fs::create_hard_link(kExe, exe, ec);
  if (ec) fs::copy_file(kExe, exe);
  process::ContainerLaunch l{"ai.orvesta.desktop.sandbox.test", {{project_.string(), true}}, "/bin/sh",
                             {"-c", "echo ran; ls /tmp | wc -l"}, std::nullopt, false, false};
  auto text = process::encode_container_launch(l);
  ASSERT_TRUE(text);
  process::test::RunOptions o = shell_options();
  std::vector<std::string> argv{exe.string(), "--orvesta-sandbox", *text};
  const Captured r = process::test::run_program(argv, o);
  fs::remove_all(folder);
  EXPECT_EQ(r.code, 0) << r.err;
  // The real /tmp holds at least this executable's folder and the fixture's socket, so a count of
  // 0 shows that the program sees a different /tmp.
  EXPECT_EQ(r.out, "ran\n0\n");  // and the private /tmp is empty
}

// Without pasta a launch with network is refused with what is missing.
TEST_P(Escape, WithoutPastaANetworkLaunchIsRefused) {
  process::ContainerLaunch l{"ai.orvesta.desktop.sandbox.test", {{project_.string(), true}}, "/bin/echo",
                             {"ran"}, std::nullopt, false, true};
  auto text = process::encode_container_launch(l);
  ASSERT_TRUE(text);
  process::test::RunOptions o = shell_options();
  // A view of this machine with pasta gone (it is often a link to passt).
  std::error_code ec;
  const fs::path pasta = fs::canonical("/usr/bin/pasta", ec);
  if (ec) GTEST_SKIP() << "skipped: pasta is not installed here at all";
  // The outer bwrap shows the whole machine unchanged except for pasta's real file, which is
  // covered by /dev/null. Nothing is altered on the machine itself, and the launcher meets a pasta
  // that cannot be executed.
  std::vector<std::string> argv{"/usr/bin/bwrap", "--dev-bind", "/", "/", "--ro-bind", "/dev/null", pasta.string(),
                                kExe, "--orvesta-sandbox", *text};
  const Captured r = process::test::run_program(argv, o);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "the network of a confined program cannot be isolated on this machine: pasta (passt) is not installed\n");
}

// false leaves prefix() empty, so "Root" runs as whoever started the tests; true puts kAsNobody in
// front of the launches.
INSTANTIATE_TEST_SUITE_P(Users, Escape, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Nobody" : "Root"; });

}  // namespace
}  // namespace orv::host
