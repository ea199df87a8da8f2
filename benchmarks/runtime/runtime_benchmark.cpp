// Round trips of the runtime's primitives across two threads. Each side runs
// on a runtime of its own with one task thread, so every hand-over crosses
// threads. Prints Google Benchmark's figures; "round_trip_ns" is the time of
// one ping and its answer, or of one lock and unlock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "local-providers/runtime/async_mutex.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "local-providers/runtime/watch.hpp"

namespace {

using boost::asio::awaitable;
using orv::rt::AsyncMutex;
using orv::rt::Runtime;

constexpr std::int64_t kBatch = 1000;  // round trips per benchmark iteration

orv::rt::RuntimeOptions one_thread() { return {.task_threads = 1, .blocking_threads = 1}; }

void report(benchmark::State& state, double seconds) {
  const double trips = static_cast<double>(state.iterations() * kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["round_trip_ns"] = benchmark::Counter(seconds * 1e9 / trips);
}

// A value sent on one watch and echoed back on another, then waited for.
void BM_WatchSendWaitRoundTrip(benchmark::State& state) {
  Runtime ping_side(one_thread());
  Runtime pong_side(one_thread());
  auto [ping_tx, ping_rx] = orv::rt::watch_channel<std::int64_t>(0);
  auto [pong_tx, pong_rx] = orv::rt::watch_channel<std::int64_t>(0);
  auto echo = pong_side.spawn([rx = ping_rx, &pong_tx]() mutable -> awaitable<void> {
    while (co_await rx.changed()) pong_tx.send(rx.borrow_and_update());
  });
  std::int64_t next = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto batch = ping_side.spawn([&, rx = pong_rx]() mutable -> awaitable<bool> {
      const auto start = std::chrono::steady_clock::now();
      for (std::int64_t i = 0; i < kBatch; ++i) {
        ping_tx.send(++next);
        const auto answered = [want = next](const std::int64_t& v) { return v == want; };
        auto r = co_await rx.wait_for(answered);
        if (!r) co_return false;
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      co_return true;
    });
    if (!batch.wait_blocking().value_or(false)) state.SkipWithError("the echo stopped");
  }
  report(state, seconds);
  ping_tx.close();
  echo.wait_blocking();
}
BENCHMARK(BM_WatchSendWaitRoundTrip)->UseRealTime();

// Two tasks on two threads lock and unlock one mutex as fast as they can; a
// lock released while the other side is queued is handed straight to it.
// "round_trip_ns" is the time of one lock and unlock.
void BM_MutexLockUnlockAcrossTwoThreads(benchmark::State& state) {
  Runtime a_side(one_thread());
  Runtime b_side(one_thread());
  AsyncMutex m;
  std::int64_t shared = 0;  // guarded by m
  auto player = [&m, &shared](std::int64_t rounds) -> awaitable<bool> {
    for (std::int64_t i = 0; i < rounds; ++i) {
      auto guard = co_await m.lock();
      if (!guard) co_return false;
      ++shared;
    }
    co_return true;
  };
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto a = a_side.spawn(player(kBatch / 2));
    auto b = b_side.spawn(player(kBatch / 2));
    const bool ok = a.wait_blocking().value_or(false) && b.wait_blocking().value_or(false);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) state.SkipWithError("a player stopped");
  }
  report(state, seconds);
}
BENCHMARK(BM_MutexLockUnlockAcrossTwoThreads)->UseRealTime();

// The same lock without contention, on one thread, for comparison.
void BM_MutexUncontended(benchmark::State& state) {
  Runtime side(one_thread());
  AsyncMutex m;
  double seconds = 0;
  for (auto _ : state) {
    auto batch = side.spawn([&]() -> awaitable<bool> {
      const auto start = std::chrono::steady_clock::now();
      for (std::int64_t i = 0; i < kBatch; ++i) {
        auto guard = co_await m.lock();
        if (!guard) co_return false;
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      co_return true;
    });
    if (!batch.wait_blocking().value_or(false)) state.SkipWithError("the lock failed");
  }
  report(state, seconds);
}
BENCHMARK(BM_MutexUncontended)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
