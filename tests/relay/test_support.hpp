// Small helpers shared by the relay suites: hex, the "name: hex" vector
// files, and running the Node peer as a child process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// POSIX leaves this variable for the program to declare. Child passes it to posix_spawn, so the
// child process inherits this process's environment.
extern char** environ;

namespace orv::relay::testing {

// Reads two digits at a time and ignores a lone last digit: "0aff3" gives the bytes 0x0a and 0xff.
// A pair such as "zz" makes std::stoi throw.
inline std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// "name: value" lines; names that repeat keep every value in order.
inline std::multimap<std::string, std::string> read_vector_file(const std::filesystem::path& path) {
  // A multimap keeps equal keys in insertion order, so a repeated name can be walked in file order
  // with equal_range. A file that cannot be opened gives an empty map.
  std::multimap<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The first colon alone splits the line, so "a: b:c" has the name "a" and the value "b:c".
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    out.emplace(line.substr(0, colon), value);
  }
  return out;
}

inline std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // The last entry has no colon after it; emptying the rest is what ends the loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Skipping empty and relative entries keeps the result absolute. Child changes directory
    // before it executes the program, so a relative path would be looked up from the wrong place.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A child with its standard input and output on pipes.
class Child {
 public:
  // On a failed pipe or spawn the object still exists, but pid_ stays -1 and started() returns
  // false.
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the copies that dup2 makes at 0
    // and 1 do not carry the flag. Without it the child would hold the write end of its own input
    // and not see that input end.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // The pointers borrow from program and args, which outlive the spawn call. The list must end
    // with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copies of the child's ends. If out[1] stayed open here, read_line()
    // would block instead of seeing the end of the output.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Input is closed first, so a child that reads until end of input can exit before wait() blocks
  // on it and reaps it.
  ~Child() {
    close_stdin();
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0) wait();
  }

  bool started() const { return pid_ > 0; }

  void write(std::string_view text) {
    // One write may take just part of the text, so the loop goes on with the remainder. An error
    // ends it silently, and after close_stdin() nothing is written.
    while (!text.empty() && stdin_ >= 0) {
      const ssize_t n = ::write(stdin_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    // The -1 makes a second call harmless; the descriptor number may by then belong to something
    // else.
    stdin_ = -1;
  }
  // One line without its line feed; none at the end of the output.
  std::optional<std::string> read_line() {
    while (true) {
      // buffer_ carries bytes read past a line feed over to the next call: after reading "a\nb"
      // this returns "a" and keeps "b".
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = stdout_ >= 0 ? read(stdout_, chunk, sizeof chunk) : 0;
      if (n <= 0) {
        // A last line without a line feed is still returned once; the call after it finds the
        // buffer empty and returns nothing.
        if (buffer_.empty()) return std::nullopt;
        std::string line = std::move(buffer_);
        buffer_.clear();
        return line;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  int wait() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
      // Forgetting the pid makes a later wait(), including the destructor's, return -1 at once. It
      // also makes started() false from here on. A child that did not exit normally is reported as
      // 128.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

// The Node peer, or the reason it cannot run here.
struct Peer {
  std::string node;
  std::string dir;
};
// Fills why only when it returns nothing, so a caller can show it as the reason for skipping.
inline std::optional<Peer> find_peer(std::string& why) {
  auto node = find_program("node");
  if (!node) {
    why = "node is not installed";
    return std::nullopt;
  }
  const std::filesystem::path dir = ORV_RELAY_PEER_DIR;
  if (!std::filesystem::exists(dir / "node_modules" / "@hpke" / "core") ||
      !std::filesystem::exists(dir / "node_modules" / "jose")) {
    why = "the Node peer is not installed (scripts/test-setup.d/relay.sh)";
    return std::nullopt;
  }
  return Peer{*node, dir.string()};
}

}  // namespace orv::relay::testing
