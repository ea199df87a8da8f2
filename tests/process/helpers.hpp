// Running the built executable and other programs from the tests, with
// bounded waits only.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "local-providers/process/records.hpp"
#include "local-providers/process/spawn.hpp"

namespace orv::process::test {

inline const std::string kExe = ORV_DESKTOP_EXE;
inline const std::vector<std::string> kAsNobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};

struct Captured {
  int code = -1;
  std::string out;
  std::string err;
  bool finished = false;
};

// Reads both streams to their end and waits for the exit, within `bound`.
inline Captured capture(Child& child, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  Captured c;
  const auto until = std::chrono::steady_clock::now() + bound;
  UniqueFd* streams[2] = {&child.stdout_pipe, &child.stderr_pipe};
  std::string* sinks[2] = {&c.out, &c.err};
  while ((*streams[0] || *streams[1]) && std::chrono::steady_clock::now() < until) {
    pollfd fds[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (*streams[i]) {
        fds[n] = {streams[i]->get(), POLLIN, 0};
        which[n++] = i;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) continue;
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got <= 0) {
        streams[which[k]]->reset();
      } else {
        sinks[which[k]]->append(buf, static_cast<std::size_t>(got));
      }
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  auto status = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (status) {
    c.finished = true;
    c.code = status->folded();
  }
  return c;
}

struct RunOptions {
  std::vector<std::string> prefix;  // e.g. kAsNobody
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  std::string cwd;
};

inline Captured run_program(std::vector<std::string> argv, const RunOptions& o = {}) {
  SpawnOptions s;
  std::vector<std::string> all = o.prefix;
  all.insert(all.end(), argv.begin(), argv.end());
  s.program = all.front();
  s.args.assign(all.begin() + 1, all.end());
  s.env = o.env;
  s.working_folder = o.cwd;
  s.stdin_mode = Stdio::Null;
  s.stdout_mode = Stdio::Pipe;
  s.stderr_mode = Stdio::Pipe;
  auto child = spawn(std::move(s));
  if (!child) return {};
  return capture(*child);
}

inline Captured run_launch(const ContainerLaunch& launch, const RunOptions& o = {}) {
  auto text = encode_container_launch(launch);
  if (!text) return {};
  return run_program({kExe, "--orvesta-sandbox", *text}, o);
}

// Whether a confined launch with network works for this user here (pasta
// needs /dev/net/tun, which some machines keep from ordinary users); the
// launcher's refusal otherwise.
struct NetworkCheck {
  bool available = false;
  std::string refusal;
};
inline NetworkCheck user_network(const std::vector<std::string>& prefix) {
  ContainerLaunch l{"ai.orvesta.desktop.sandbox.test", {}, "/bin/true", {}, std::nullopt, false, true};
  RunOptions o;
  o.prefix = prefix;
  o.cwd = "/";
  const Captured r = run_launch(l, o);
  return {r.finished && r.code == 0, r.err};
}

// A fresh folder below the test build tree (outside /tmp, so only Landlock
// and the mounts keep it from a confined program), open to everybody.
inline std::filesystem::path fresh_folder(const std::string& tag) {
  std::string pattern = std::string(ORV_TEST_DIR) + "/" + tag + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const char* made = ::mkdtemp(buf.data());
  if (made == nullptr) return {};
  ::chmod(made, 0777);
  return made;
}

inline void write_file(const std::filesystem::path& p, const std::string& text, mode_t mode = 0666) {
  FILE* f = std::fopen(p.c_str(), "w");
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  ::chmod(p.c_str(), mode);
}

}  // namespace orv::process::test
