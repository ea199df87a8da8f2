// A real launch through the built executable: what a confined program can
// and cannot reach, as root and as an unprivileged user.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "local-providers/process/container.hpp"
#include "tests/process/helpers.hpp"
#include "tests/support/knock.hpp"

namespace orv::process::test {
namespace {

namespace fs = std::filesystem;

// Each test runs twice: the parameter false launches as the user running the tests, true as the
// unprivileged id 65534. The three folders stand for no grant, a read grant and a write grant.
class Confinement : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    base_ = fresh_folder("confine");
    ASSERT_FALSE(base_.empty());
    outside_ = base_ / "outside";
    readable_ = base_ / "readable";
    writable_ = base_ / "writable";
    for (const auto& d : {outside_, readable_, writable_}) {
      // create_directories is subject to the umask, so the mode is set again to 0777. With the
      // folders open to everybody, a refusal inside comes from the sandbox and not from ordinary
      // permissions.
      fs::create_directories(d);
      ::chmod(d.c_str(), 0777);
    }
    write_file(outside_ / "secret", "outside-secret\n");
    write_file(readable_ / "note", "granted-note\n");
    if (as_nobody()) {
      // Giving files away needs root, so the unprivileged half of the suite must itself be started
      // as root.
      for (const auto& d : {base_, outside_, readable_, writable_}) {
        ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
      }
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  bool as_nobody() const { return GetParam(); }

  // Runs the script with /bin/sh -c in the writable folder, under exactly the grants given. The
  // user is changed by a command prefix, so the launch itself also runs unprivileged.
  Captured launch(const std::string& script, std::vector<Grant> grants, bool network = false,
                  std::optional<std::vector<std::pair<std::string, std::string>>> env = std::nullopt) {
    ContainerLaunch l{"ai.orvesta.desktop.sandbox.test", std::move(grants), "/bin/sh", {"-c", script},
                      std::nullopt, false, network, std::nullopt};
    RunOptions o;
    if (as_nobody()) o.prefix = kAsNobody;
    o.cwd = writable_.string();
    o.env = std::move(env);
    return run_launch(l, o);
  }
  // The flag is true for a write grant. The outside folder is left out, which is what makes it out
  // of reach.
  std::vector<Grant> usual() const { return {{writable_.string(), true}, {readable_.string(), false}}; }

  fs::path base_, outside_, readable_, writable_;
};

TEST_P(Confinement, FilesOutsideTheGrantsAreOutOfReach) {
  // The same reads work unconfined, so only the sandbox stops them.
  ASSERT_EQ(run_program({"/bin/cat", (outside_ / "secret").string()}).out, "outside-secret\n");
  // Each probe prints one word and is followed by a semicolon, so a refusal does not stop the
  // rest. The redirections sit in subshells because the shell's own error message could not be
  // silenced otherwise. Truncating by path is tried separately, as it changes a file without
  // opening it for writing.
  const std::string script =
      "cat '" + (readable_ / "note").string() + "' || echo no-read-grant;"
      "cat '" + (outside_ / "secret").string() + "' 2>/dev/null || echo no-outside-read;"
      "ls '" + outside_.string() + "' >/dev/null 2>&1 || echo no-outside-list;"
      "echo w > '" + (writable_ / "made").string() + "' && echo wrote;"
      "(echo w > '" + (readable_ / "changed").string() + "') 2>/dev/null || echo no-write-in-read-grant;"
      "(echo w >> '" + (outside_ / "secret").string() + "') 2>/dev/null || echo no-outside-write;"
      "python3 -c \"import os,sys\ntry:\n os.truncate(sys.argv[1], 0); print('truncated')\nexcept OSError: print('no-truncate')\" '" +
      (outside_ / "secret").string() + "'";
  const Captured r = launch(script, usual());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "granted-note\nno-outside-read\nno-outside-list\nwrote\nno-write-in-read-grant\nno-outside-write\n"
            "no-truncate\n");
  // The result is checked from the host as well, since a write could have gone to a copy that only
  // the program saw.
  std::ifstream secret(outside_ / "secret");
  std::string text((std::istreambuf_iterator<char>(secret)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "outside-secret\n");
  EXPECT_TRUE(fs::exists(writable_ / "made"));
  EXPECT_FALSE(fs::exists(readable_ / "changed"));
}

TEST_P(Confinement, MissingWriteGrantIsMadeMissingReadGrantFails) {
  // Two levels are missing here, "new" and "deeper", and both must be made before the script
  // starts.
  const fs::path fresh = writable_ / "new" / "deeper";
  Captured r = launch("echo ok > '" + (fresh / "f").string() + "' && echo done", {{fresh.string(), true}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "done\n");
  EXPECT_TRUE(fs::exists(fresh / "f"));

  // A missing folder to read ends the launch with code 1 before the script runs, so not even "ran"
  // is printed.
  r = launch("echo ran", {{(base_ / "absent").string(), false}});
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_P(Confinement, SessionSocketsAndHostTmpAreHidden) {
  const fs::path runtime = base_ / "runtime";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0777);
  if (as_nobody()) {
    ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
  }
  // An empty regular file is enough to stand in for the bus socket, because the script only tests
  // whether the path exists.
  write_file(runtime / "bus", "");
  const fs::path host_tmp = fs::path("/tmp") / ("orvesta-host-marker-" + std::to_string(::getpid()));
  write_file(host_tmp, "x");
  // The first two probes print only if something leaks through, so silence is the good result. The
  // final "end" shows that the script ran to its last step, and it makes the exit code 0.
  const std::string script = "test -e \"$XDG_RUNTIME_DIR/bus\" && echo bus-visible;"
                             "test -e '" + host_tmp.string() + "' && echo tmp-visible;"
                             "echo x > /tmp/private && echo tmp-writable; echo end";
  // The environment is given explicitly so that XDG_RUNTIME_DIR names the folder made above
  // instead of the real session's.
  const Captured r = launch(script, usual(), false,
                            std::vector<std::pair<std::string, std::string>>{
                                {"PATH", "/usr/bin:/bin"}, {"XDG_RUNTIME_DIR", runtime.string()}});
  fs::remove(host_tmp);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "tmp-writable\nend\n");
  EXPECT_TRUE(fs::exists(runtime / "bus"));
}

TEST_P(Confinement, WithoutNetworkLoopbackListenersAreUnreachable) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever calls accept: the kernel completes connections into the backlog, which is enough
  // for connect to succeed.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  // The address was bound with port 0, so the port the kernel chose has to be read back.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  // A timeout is an OSError in Python too, so "refused" covers both a rejected connection and five
  // seconds of silence.
  const std::string script =
      "python3 -c \"import socket,sys\ns=socket.socket()\ns.settimeout(5)\ntry:\n s.connect(('127.0.0.1',int(sys.argv[1]))); "
      "print('connected')\nexcept OSError: print('refused')\" " + port;
  // Unconfined the listener answers.
  EXPECT_EQ(run_program({"/bin/sh", "-c", script}).out, "connected\n");
  const Captured r = launch(script, usual(), false);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "refused\n");
  ::close(listener);
}

// With network the program has a namespace of its own behind pasta: a
// default route, but the host's loopback services stay out of reach.
TEST_P(Confinement, WithNetworkTheHostLoopbackStaysUnreachable) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  // In /proc/net/route the destination follows the interface name and a tab, and 00000000 is the
  // default route. Finding it proves that the program really has a network, so the refusal after
  // it is not just a lack of one.
  const std::string script =
      "grep -q '^[a-z0-9]*\t00000000' /proc/net/route && echo default-route;"
      "python3 -c \"import socket,sys\ns=socket.socket()\ns.settimeout(5)\ntry:\n s.connect(('127.0.0.1',int(sys.argv[1]))); "
      "print('connected')\nexcept OSError: print('refused')\" " + port;
  const Captured r = launch(script, usual(), true);
  // pasta needs the tun device; a machine that keeps it from ordinary users
  // refuses their network launches rather than share the host's network.
  struct stat tun{};
  // The test user is expected to get only the permissions for others, so both bits of 0006 must be
  // set: 0666 passes, 0660 does not.
  const bool user_network = !as_nobody() || (::stat("/dev/net/tun", &tun) == 0 && (tun.st_mode & 0006) == 0006);
  if (user_network) {
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "default-route\nrefused\n");
  } else {
    // The launch fails closed: the script never starts, so there is no output, only the reason on
    // stderr.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "the network of a confined program cannot be isolated on this machine: pasta cannot connect a "
                     "network namespace for this user\n");
  }
  ::close(listener);
}

using orv::test::knock;

// A port that was free on the host's loopback a moment ago.
std::uint16_t free_port() {
  // Returns 0 on failure, which can never be a bound port, so callers test for it. The socket is
  // closed again, so the port is not reserved.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A confined program that listens on its own loopback at two ports and
// answers until the host leaves a stop file: a forward reaches it at its one
// port from the host's 127.0.0.1 only, and only while the run lasts; a launch
// without one exposes nothing.
TEST_P(Confinement, ALoopbackForwardReachesOnlyItsPortWhileTheRunLasts) {
  // The forward needs a launch with network, which some machines refuse to ordinary users.
  if (!user_network(as_nobody() ? kAsNobody : std::vector<std::string>{}).available) {
    GTEST_SKIP() << "confined launches with network are refused for this user here";
  }
  // The ready file appears only after both ports listen. The 0.1 s accept timeout lets one loop
  // serve both sockets and notice the stop file, and the 30 s limit ends the run even if no stop
  // file comes. Each answer names the port it came in on.
  write_file(readable_ / "serve.py", R"(import os, socket, sys, time
here = sys.argv[1]
servers = []
for port in sys.argv[2:]:
    s = socket.socket()
    s.bind(("127.0.0.1", int(port)))
    s.listen(8)
    s.settimeout(0.1)
    servers.append(s)
open(os.path.join(here, "ready"), "w").close()
until = time.monotonic() + 30
while time.monotonic() < until and not os.path.exists(os.path.join(here, "stop")):
    for s in servers:
        try:
            c, _ = s.accept()
        except OSError:
            continue
        c.recv(1024)
        c.sendall(b"HTTP/1.0 200 OK\r\n\r\ninside " + str(s.getsockname()[1]).encode())
        c.close()
)");
  const std::uint16_t forwarded = free_port(), other = free_port();
  ASSERT_NE(forwarded, 0);
  ASSERT_NE(other, 0);
  // The second round uses the same ports without the forward, so a refusal there shows that the
  // forward alone opened the port.
  for (const bool with_forward : {true, false}) {
    SCOPED_TRACE(with_forward ? "with the forward" : "without a forward");
    // Files left by the first round would make the host knock too early and the server stop at
    // once.
    fs::remove(writable_ / "ready");
    fs::remove(writable_ / "stop");
    ContainerLaunch l{"ai.orvesta.desktop.sandbox.test", usual(), "/usr/bin/python3",
                      {(readable_ / "serve.py").string(), writable_.string(), std::to_string(forwarded),
                       std::to_string(other)},
                      std::nullopt, false, true, std::nullopt};
    if (with_forward) l.loopback_forward = forwarded;
    RunOptions o;
    if (as_nobody()) o.prefix = kAsNobody;
    o.cwd = writable_.string();
    Captured r;
    // run_launch blocks until the program ends, so it needs its own thread. Its result must not be
    // read before the join.
    std::thread run([&] { r = run_launch(l, o); });
    // Waits at most 400 times 25 ms, or 10 seconds, and leaves early once the server is ready.
    for (int i = 0; i < 400 && !fs::exists(writable_ / "ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Results are only stored here and checked after the join: a failed ASSERT returns from the
    // test, and destroying a thread that is still joinable would terminate the process.
    const bool ready = fs::exists(writable_ / "ready");
    const std::string at_port = knock(forwarded), at_other = knock(other), elsewhere = knock(forwarded, "127.0.0.2");
    // The stop file has to come before the join, or the join would wait for the server's own time
    // limit.
    write_file(writable_ / "stop", "");
    run.join();
    ASSERT_TRUE(ready) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    if (with_forward) {
      EXPECT_NE(at_port.find("inside " + std::to_string(forwarded)), std::string::npos) << at_port;
    } else {
      EXPECT_EQ(at_port, "refused");
    }
    EXPECT_EQ(at_other, "refused");
    EXPECT_EQ(elsewhere, "refused") << "bound beyond 127.0.0.1";
    EXPECT_EQ(knock(forwarded), "refused") << "the forward outlived its run";
  }

  // A port another program holds on the host is refused, never taken over.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;  // the forward's last connection may still wait out its time
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(forwarded);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  // "echo started" leaves a trace if the program runs at all, so empty output proves that the
  // launch was refused first.
  ContainerLaunch taken{"ai.orvesta.desktop.sandbox.test", usual(), "/bin/sh", {"-c", "echo started"},
                        std::nullopt, false, true, std::nullopt};
  taken.loopback_forward = forwarded;
  RunOptions o;
  if (as_nobody()) o.prefix = kAsNobody;
  o.cwd = writable_.string();
  const Captured r = run_launch(taken, o);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, loopback_port_taken_message(forwarded) + "\n");
  ::close(holder);
}

TEST_P(Confinement, ExitCodesPassThrough) {
  struct Case {
    const char* script;
    int code;
  };
  // Normal codes come through unchanged up to 255, the largest there is. A death by signal is
  // reported as plain 1, not in the shell's 128 + 9 = 137 form.
  for (const Case& c : {Case{"exit 3", 3}, Case{"exit 0", 0}, Case{"exit 255", 255}, Case{"kill -9 $$", 1},
                        Case{"kill -TERM $$", 1}}) {
    const Captured r = launch(c.script, usual());
    EXPECT_TRUE(r.finished) << c.script;
    EXPECT_EQ(r.code, c.code) << c.script;
  }
}

TEST_P(Confinement, NoPrivilegesInside) {
  // grep reads its own status, which it inherits from the confined shell.
  const Captured r = launch("grep -E '^(CapEff|NoNewPrivs)' /proc/self/status; id -u", usual());
  EXPECT_EQ(r.code, 0) << r.err;
  // The set must be empty for both users: a program started by root may keep the user id 0 but
  // none of root's capabilities. NoNewPrivs at 1 means that running a setuid program cannot win
  // them back.
  EXPECT_NE(r.out.find("CapEff:\t0000000000000000"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NoNewPrivs:\t1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(as_nobody() ? "65534" : "0"), std::string::npos) << r.out;
}

// The generator turns the flag into a readable suffix, so failures are listed under Root or Nobody
// instead of 0 or 1.
INSTANTIATE_TEST_SUITE_P(Users, Confinement, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? std::string("Nobody") : std::string("Root"); });

}  // namespace
}  // namespace orv::process::test
