// The real forward proxies from Debian, started for one test: tinyproxy with
// basic authentication and microsocks (SOCKS5) with a user and password.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

// Starts a proxy program on a free loopback port and ties its life to one object. A factory checks
// that the program is there, picks the port and passes the command line to start(), which spawns
// the process and polls the port until a connection succeeds. The object then owns the process
// and, for tinyproxy, the folder with its configuration: the destructor stops the process, reaps
// it and deletes the folder. A pid of -1 marks an object with no process to stop.
extern char** environ;

namespace orv::test {

class ExternalProxy {
 public:
  ExternalProxy(const ExternalProxy&) = delete;
  ExternalProxy& operator=(const ExternalProxy&) = delete;
  // The source is left with pid -1, so its destructor neither signals nor waits for the process
  // that the new object now owns.
  ExternalProxy(ExternalProxy&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), port_(other.port_), folder_(std::move(other.folder_)) {}
  ~ExternalProxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // The folder is empty for microsocks, which gets its settings as arguments. Otherwise it goes
    // only after the process has been reaped.
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  std::uint16_t port() const noexcept { return port_; }

  // nullopt when the program is not installed or does not come up.
  static std::optional<ExternalProxy> tinyproxy(const std::string& user, const std::string& password) {
    if (!installed("/usr/bin/tinyproxy")) return std::nullopt;
    std::uint16_t port = free_port();
    auto folder = std::filesystem::temp_directory_path() / ("orv-tinyproxy-" + std::to_string(::getpid()) + "-" +
                                                           std::to_string(port));
    std::filesystem::create_directories(folder);
    // The stream is a temporary, closed and so flushed at the end of this statement, before the
    // proxy starts and reads the file.
    std::ofstream(folder / "tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                                             << "Allow 127.0.0.1\nBasicAuth " << user << " " << password
                                             << "\nDisableViaHeader Yes\nLogLevel Critical\n";
    // With -d tinyproxy stays in the foreground, so the spawned pid is the proxy itself and the
    // destructor can stop it.
    return start({"/usr/bin/tinyproxy", "-d", "-c", (folder / "tinyproxy.conf").string()}, port, folder);
  }

  static std::optional<ExternalProxy> microsocks(const std::string& user, const std::string& password) {
    if (!installed("/usr/bin/microsocks")) return std::nullopt;
    std::uint16_t port = free_port();
    return start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", user, "-P", password},
                 port, {});
  }

 private:
  ExternalProxy(pid_t pid, std::uint16_t port, std::filesystem::path folder)
      : pid_(pid), port_(port), folder_(std::move(folder)) {}

  static bool installed(const char* path) { return ::access(path, X_OK) == 0; }

  // Binding to port 0 lets the kernel choose. The probe closes on return, which leaves the port
  // for the proxy to bind.
  static std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
  }

  static bool accepts(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  }

  static std::optional<ExternalProxy> start(const std::vector<std::string>& argv, std::uint16_t port,
                                            std::filesystem::path folder) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    // From here the object owns the child, so running out of tries below also stops the process
    // and removes the folder.
    ExternalProxy proxy(pid, port, std::move(folder));
    // Wait until it listens (a readiness check with a safety bound).
    for (int i = 0; i < 1000; ++i) {
      if (accepts(port)) return proxy;
      int status = 0;
      // WNOHANG only polls. A return equal to pid means the program has exited and is now reaped,
      // so pid_ is cleared: the destructor must not signal a number that the system may have given
      // to another process.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        proxy.pid_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path folder_;
};

}  // namespace orv::test
