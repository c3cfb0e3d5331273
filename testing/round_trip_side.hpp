#pragma once
// One side of a side-by-side round-trip benchmark: the wall time of each round trip and the CPU the whole process
// (every thread: client, relay or echo) spent on them, so both sides of a ratio are counted the same way.
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tervik::testing {

/// CPU time of the whole process, in nanoseconds.
inline std::int64_t process_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct RoundTripSide {
  std::vector<std::int64_t> ns;
  std::int64_t cpu_ns = 0;
  /// The q-quantile of the round trips, in microseconds.
  [[nodiscard]] double p(double q) {
    std::sort(ns.begin(), ns.end());
    return static_cast<double>(ns[static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1))]) / 1000.0;
  }
  /// Process CPU per round trip, in microseconds.
  [[nodiscard]] double cpu_us() const { return static_cast<double>(cpu_ns) / 1000.0 / static_cast<double>(ns.size()); }
};

}  // namespace tervik::testing
