#pragma once
// The measuring half shared by the datapath benchmarks: thread CPU time, the histogram reset after warm-up and
// the counters every run reports.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "intercept/datapath_stats.hpp"

namespace tervik::intercept::bench {

/// CPU time, in nanoseconds, of this process's threads whose OS name `is_datapath` accepts.
template <class NamePredicate>
std::uint64_t threads_cpu_ns(NamePredicate is_datapath) {
  std::uint64_t total = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (!std::getline(comm, name) || !is_datapath(std::string_view(name))) continue;
    const auto tid = static_cast<pid_t>(std::stol(e->d_name));
    const clockid_t clock = (~static_cast<clockid_t>(tid) << 3) | 6;  // per-thread scheduler CPU clock
    timespec ts{};
    if (::clock_gettime(clock, &ts) == 0) {
      total += static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
    }
  }
  ::closedir(d);
  return total;
}

/// Drops the warm-up's samples so the quantiles describe the measured packets alone.
inline void reset_histograms(DatapathShared& s) {
  {
    std::lock_guard lock(s.latency.mutex);
    s.latency.histogram.reset();
  }
  std::lock_guard lock(s.stages.mutex);
  for (auto& h : s.stages.histograms) h.reset();
}

/// The per-packet figures of a run of `packets` datagrams; the caller adds its own allocation and reply counts.
inline void report_run(benchmark::State& state, const CaptureStats& capture, std::chrono::nanoseconds elapsed,
                       std::uint64_t datapath_cpu_ns, std::uint64_t packets) {
  const double n = static_cast<double>(packets);
  state.counters["packets"] = n;
  state.counters["wall_ns_per_pkt"] = static_cast<double>(elapsed.count()) / n;
  state.counters["dp_cpu_ns_per_pkt"] = static_cast<double>(datapath_cpu_ns) / n;
  state.counters["p50_us"] = capture.latency.p50_us;
  state.counters["p99_us"] = capture.latency.p99_us;
  state.counters["max_us"] = capture.latency.max_us;
  state.counters["wake_to_routed_p99_us"] = capture.stages.wake_to_routed.p99_us;
  state.counters["reinject_errors"] = static_cast<double>(capture.reinject_errors);
}

}  // namespace tervik::intercept::bench
