// Timing our side against a reference side by side: both run in turn, pair
// by pair, so that a machine whose speed drifts (a shared one) weighs on
// both alike; one warm-up pair first.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <type_traits>
#include <vector>

namespace orv::bench {

struct Paired {
  double ours;   // median seconds
  double theirs;
  double ratio;  // median of the per-pair ratios
  double ratio_min;
  double ratio_max;
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs one side once; a side that answers false failed, and so does the
// benchmark.
template <class F>
void run_side(F& side) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    side();
  } else if (!side()) {
    std::exit(1);
  }
}

template <class F, class G>
Paired paired(F ours, G theirs, int pairs = 9) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> a, b, r;
  for (int i = 0; i <= pairs; ++i) {
    auto start = Clock::now();
    run_side(ours);
    const double x = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    run_side(theirs);
    const double y = std::chrono::duration<double>(Clock::now() - start).count();
    if (i == 0) continue;  // warm-up
    a.push_back(x);
    b.push_back(y);
    r.push_back(x / y);
  }
  return {median(a), median(b), median(r), *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end())};
}

}  // namespace orv::bench
