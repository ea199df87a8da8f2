// Agent turns per dialect: the time from admission to the first delta, the
// whole turn, and the CPU this process spends per delta between the first
// delta and the end (the engine's share: the channel, the parsing, the sink), for Claude's stream-json,
// Codex's app server and the Agent Client Protocol (Gemini CLI), each
// against the fake model server in its sandbox. Beside each, the same fake
// server in the same wire format read directly over loopback: its first
// event and the reader's CPU per event. The agent's own start and its own
// CPU (a separate, confined process tree) are in the first figure, not the
// second.
//
//   run.sh agent_turn_benchmark [--deltas N] [--runs R]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local-providers/runtime/runtime.hpp"
#include "local-providers/turns/turn_admission.hpp"
#include "tests/agents-peer/peers.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double thread_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

struct Figures {
  double first_ms = 0;
  double total_ms = 0;
  double cpu_us_per_delta = 0;
  std::size_t deltas = 0;
  bool ok = false;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One turn through admission to its final event.
Figures agent_turn(orv::ProviderEngine& engine, const std::string& provider) {
  std::mutex mutex;
  std::condition_variable cv;
  Figures f;
  bool ended = false;
  Clock::time_point first{};
  double cpu_at_first = 0;
  double cpu_at_end = 0;
  const auto start = Clock::now();
  orv::TurnEventSink sink([&](orv::TurnEvent event) {
    std::lock_guard lock(mutex);
    if (event.as_delta()) {
      if (f.deltas++ == 0) {
        first = Clock::now();
        cpu_at_first = process_cpu_ms();
      }
    } else {
      cpu_at_end = process_cpu_ms();
      f.ok = event.as_done() != nullptr;
      if (!f.ok && event.as_failed()) std::fprintf(stderr, "  %s: %s\n", provider.c_str(), event.as_failed()->error.message.c_str());
      ended = true;
      cv.notify_all();
    }
  });
  auto id = orv::admit_turn(engine, provider, "default", {{orv::ChatRole::User, "Count"}}, sink);
  if (!id) return f;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, std::chrono::seconds(300), [&] { return ended; });
  const auto end = Clock::now();
  f.total_ms = std::chrono::duration<double, std::milli>(end - start).count();
  f.first_ms = f.deltas ? std::chrono::duration<double, std::milli>(first - start).count() : 0;
  // From the first delta to the end: the start of the agent and its sandbox
  // is in the first figure, not in this one.
  f.cpu_us_per_delta = f.deltas > 1 ? (cpu_at_end - cpu_at_first) * 1e3 / static_cast<double>(f.deltas - 1) : 0;
  return f;
}

// The fake server started directly, outside any sandbox.
class DirectServer {
 public:
  DirectServer(const std::filesystem::path& folder, int pieces) {
    port_file_ = folder / "direct-port";
    const std::string server = (orv::test::kPeerDir / "fake_model_server.py").string();
    const std::string log = (folder / "direct.log").string();
    const std::string count = std::to_string(pieces);
    std::vector<std::string> args{"python3", server, "text", port_file_.string(), log, count};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ);
    for (int i = 0; i < 500 && !std::filesystem::exists(port_file_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream(port_file_) >> port_;
  }
  ~DirectServer() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }

 private:
  std::filesystem::path port_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// One request read to its end over a plain socket, counting "data:" lines.
Figures direct_read(int port, const std::string& path, const std::string& body) {
  Figures f;
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_ms();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return f;
  }
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)::write(fd, request.data(), request.size());
  std::string pending;
  char buffer[8192];
  Clock::time_point first{};
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (std::size_t nl; (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1) {
      if (pending.compare(at, 5, "data:") == 0) {
        if (f.deltas++ == 0) first = Clock::now();
      }
    }
    pending.erase(0, at);
  }
  ::close(fd);
  f.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  f.first_ms = f.deltas ? std::chrono::duration<double, std::milli>(first - start).count() : 0;
  f.cpu_us_per_delta = f.deltas ? (thread_cpu_ms() - cpu_start) * 1e3 / f.deltas : 0;
  f.ok = f.deltas > 0;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int deltas = 200;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--deltas") == 0) deltas = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  const char* ns = std::getenv("ORV_AGENT_PEER_NAMESPACE");
  if (ns == nullptr || std::string(ns) != "1") {
    std::fprintf(stderr, "run it through benchmarks/agents/run.sh (a private network namespace)\n");
    return 2;
  }
  if (!orv::test::peers_installed()) {
    std::fprintf(stderr, "the agents are not installed (scripts/test-setup.d/provider-agents.sh)\n");
    return 2;
  }
  orv::rt::Runtime runtime;
  orv::ProviderEngine engine = orv::make_provider_engine(runtime, std::make_shared<orv::MemoryKeyStore>(), "0.9.0");
  orv::test::PeerWorld world(ORV_DESKTOP_EXE);
  world.install(engine);
  world.set_pieces(deltas);
  DirectServer direct(world.home(), deltas);

  struct Dialect {
    const char* name;
    const char* provider;
    const char* path;
    const char* body;
  };
  const Dialect dialects[] = {
      {"Claude stream-json", "claude", "/v1/messages", R"({"model":"m","stream":true,"messages":[]})"},
      {"Codex app server", "codex", "/v1/responses", R"({"model":"m","stream":true,"input":[]})"},
      {"ACP (Gemini CLI)", "acp:gemini", "/v1beta/models/m:streamGenerateContent?alt=sse", R"({"contents":[]})"},
  };
  std::printf("%d deltas per turn, median of %d runs\n", deltas, runs);
  std::printf("%-20s %14s %14s %16s | %14s %16s | %8s\n", "dialect", "first delta ms", "turn ms", "engine CPU us/d",
              "direct 1st ms", "direct CPU us/e", "CPU x");
  for (const auto& d : dialects) {
    std::vector<double> first, total, cpu, direct_first, direct_cpu;
    std::size_t seen = 0;
    for (int r = 0; r < runs; ++r) {
      Figures a = agent_turn(engine, d.provider);
      if (!a.ok) continue;
      first.push_back(a.first_ms);
      total.push_back(a.total_ms);
      cpu.push_back(a.cpu_us_per_delta);
      seen = a.deltas;
      Figures b = direct_read(direct.port(), d.path, d.body);
      direct_first.push_back(b.first_ms);
      direct_cpu.push_back(b.cpu_us_per_delta);
    }
    if (first.empty()) {
      std::printf("%-20s failed\n", d.name);
      continue;
    }
    const double ratio = median(direct_cpu) > 0 ? median(cpu) / median(direct_cpu) : 0;
    std::printf("%-20s %14.1f %14.1f %16.1f | %14.2f %16.2f | %8.1f   (%zu deltas)\n", d.name, median(first),
                median(total), median(cpu), median(direct_first), median(direct_cpu), ratio, seen);
  }
  return 0;
}
