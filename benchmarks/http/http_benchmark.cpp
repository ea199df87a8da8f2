// Endpoint turn throughput: N small SSE deltas from the loopback server
// through run_endpoint_turn into a counting sink, against `curl -N` reading the
// same server's same stream into /dev/null (the machine's physical limit for
// this stream). Prints deltas per second for both, their ratio, and the
// process's peak memory.
//
//   http_benchmark [--deltas N] [--batch B] [--runs R]
//     --batch B: deltas per write of the server. Without it, two streams are
//                measured: one write per delta (a model server that flushes
//                every token) and 100 deltas per write (the bytes arrive
//                faster than any consumer reads them, so curl's rate is the
//                limit of the machine).
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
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

#include "local-providers/engine/key_store_memory.hpp"
#include "local-providers/engine/provider_engine.hpp"
#include "local-providers/turns/turn_admission.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "tests/http/support/loopback_server.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

orv::test::Script stream_script(std::size_t deltas, std::size_t batch) {
  orv::test::Script script = orv::test::Script::sse_head();
  std::string pending;
  std::size_t in_batch = 0;
  for (std::size_t i = 0; i < deltas; ++i) {
    pending += orv::test::sse_event(orv::test::content_delta("tok" + std::to_string(i % 10) + " "));
    if (++in_batch == batch) {
      script.chunk(pending);
      pending.clear();
      in_batch = 0;
    }
  }
  pending += orv::test::sse_event("[DONE]");
  script.chunk(pending).end_chunks();
  return script;
}

// Bytes the allocator has handed out and not had back, over every arena.
long heap_in_use_kib() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

struct Highest {
  long rss_kib = 0;
  long heap_kib = 0;
};

// The highest resident size and heap in use seen while `body` runs, sampled
// every millisecond.
template <class F>
Highest highest_during(F&& body) {
  std::atomic<bool> running{true};
  std::atomic<long> rss{current_rss_kib()};
  std::atomic<long> heap{heap_in_use_kib()};
  std::thread sampler([&] {
    while (running.load()) {
      if (const long now = current_rss_kib(); now > rss.load()) rss = now;
      if (const long now = heap_in_use_kib(); now > heap.load()) heap = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  body();
  running = false;
  sampler.join();
  return {rss.load(), heap.load()};
}

// Seconds for one turn, and the deltas its sink counted.
std::pair<double, std::size_t> run_turn(orv::ProviderEngine& engine) {
  struct Count {
    std::atomic<std::size_t> deltas{0};
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::string ending;
    Clock::time_point first;
  };
  auto count = std::make_shared<Count>();
  orv::TurnEventSink sink([count](orv::TurnEvent event) {
    if (event.as_delta() != nullptr) {
      if (count->deltas.fetch_add(1, std::memory_order_relaxed) == 0) count->first = Clock::now();
      return;
    }
    std::lock_guard lock(count->mutex);
    count->done = true;
    if (auto* failed = event.as_failed()) count->ending = failed->error.text();
    count->cv.notify_all();
  });
  auto start = Clock::now();
  auto id = orv::admit_turn(engine, "local:bench", "bench-model", {{orv::ChatRole::User, "go"}}, std::move(sink));
  if (!id) {
    std::fprintf(stderr, "admission failed: %s\n", id.error().text().c_str());
    return {0, 0};
  }
  std::unique_lock lock(count->mutex);
  count->cv.wait(lock, [&] { return count->done; });
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (std::getenv("ORV_BENCH_DEBUG")) std::fprintf(stderr, "first delta after %.2f ms\n", std::chrono::duration<double, std::milli>(count->first - start).count());
  if (!count->ending.empty()) std::fprintf(stderr, "turn failed: %s\n", count->ending.c_str());
  return {seconds, count->deltas.load()};
}

// Seconds for `curl -sN` to read the stream into /dev/null; negative when curl
// is missing or fails.
double run_curl(const std::string& url) {
  std::vector<std::string> argv = {"curl", "-sN", "--fail", "-o", "/dev/null", "-X", "POST",
                                   "-H", "Content-Type: application/json", "-H", "Accept: text/event-stream",
                                   "--data", R"({"messages":[{"content":"go","role":"user"}],"model":"bench-model","stream":true})",
                                   url};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

}  // namespace

namespace {

int measure(std::size_t deltas, std::size_t batch, int runs) {
  orv::test::LoopbackServer server;
  server.respond(stream_script(deltas, batch));

  orv::rt::Runtime runtime;
  orv::ProviderEngine engine = orv::make_provider_engine(runtime, std::make_shared<orv::MemoryKeyStore>(), "bench");
  orv::ProviderEntry entry;
  entry.id = "local:bench";
  entry.title = "Benchmark server";
  entry.kind = orv::ProviderKind::LocalModel;
  entry.launch = orv::LaunchEndpoint{server.base_url() + "/v1", false};
  engine.catalogue->publish(std::make_shared<std::vector<orv::ProviderEntry>>(std::vector<orv::ProviderEntry>{entry}));

  const long rss_before = current_rss_kib();
  double best_turn = 0;
  double best_curl = 0;
  long turn_growth = 0;
  long heap_growth = 0;
  for (int r = 0; r < runs; ++r) {
    std::pair<double, std::size_t> outcome;
    const long before = current_rss_kib();
    const long heap_before = heap_in_use_kib();
    const Highest highest = highest_during([&] { outcome = run_turn(engine); });
    turn_growth = std::max(turn_growth, highest.rss_kib - before);
    heap_growth = std::max(heap_growth, highest.heap_kib - heap_before);
    auto [seconds, counted] = outcome;
    if (counted != deltas) {
      std::fprintf(stderr, "the sink counted %zu of %zu deltas\n", counted, deltas);
      return 1;
    }
    if (best_turn == 0 || seconds < best_turn) best_turn = seconds;
    double curl_seconds = run_curl(server.base_url() + "/v1/chat/completions");
    if (curl_seconds > 0 && (best_curl == 0 || curl_seconds < best_curl)) best_curl = curl_seconds;
  }

  const double turn_rate = static_cast<double>(deltas) / best_turn;
  std::printf("stream: %zu deltas, %zu per server write, best of %d runs\n", deltas, batch, runs);
  std::printf("  run_endpoint_turn: %.3f s, %.0f deltas/s\n", best_turn, turn_rate);
  if (best_curl > 0) {
    const double curl_rate = static_cast<double>(deltas) / best_curl;
    std::printf("  curl -N:           %.3f s, %.0f deltas/s (its process start included)\n", best_curl, curl_rate);
    std::printf("  ratio (turn / curl): %.2f (target: at least 0.50)\n", turn_rate / curl_rate);
  } else {
    std::printf("  curl -N: not available\n");
  }
  std::printf("  memory: RSS %ld KiB before the turns, %ld KiB after; peak RSS so far %ld KiB (loopback server and "
              "its scripted stream included); the most a turn raised the RSS above its start: %ld KiB, the heap in use: %ld KiB\n",
              rss_before, current_rss_kib(), peak_rss_kib(), turn_growth, heap_growth);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t deltas = 100'000;
  std::size_t batch = 0;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--deltas") == 0) deltas = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--batch") == 0) batch = std::max<std::size_t>(1, std::stoul(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::stoi(argv[i + 1]);
  }
  // A short turn first: what a long one adds to the memory is seen against it.
  std::printf("short turn, for comparison:\n");
  if (int status = measure(1000, 1, 1); status != 0) return status;
  if (batch != 0) return measure(deltas, batch, runs);
  int status = measure(deltas, 1, runs);
  return status != 0 ? status : measure(deltas, 100, runs);
}
