#pragma once
// Small timing helpers shared by the benchmarks: best-of-rounds throughput and a barrier that
// keeps the compiler from dropping the measured work.
#include <chrono>
#include <cstddef>
#include <cstdio>

namespace plovan::bench {

// Makes `value` look used and memory look clobbered, so the work that produced it stays.
template <class T>
inline void do_not_optimize(T const& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

// Runs `body` `iterations` times per round and returns the best round's seconds per iteration.
template <class F>
double best_seconds(std::size_t iterations, int rounds, F&& body) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < iterations; ++i) body();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / iterations;
    if (s < best) best = s;
  }
  return best;
}

inline double mb_per_s(std::size_t bytes, double seconds) { return bytes / seconds / 1e6; }

}  // namespace plovan::bench
