#pragma once
// The measuring half shared by the datapath benchmarks: thread CPU time, the histogram reset after warm-up and
// the counters every run reports.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

/// CPU time of the calling thread, in nanoseconds.
inline std::uint64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

/// The floor of a ping-pong: CPU, of both threads together, per round trip of one wake-up each way over a pair
/// of eventfds (each side blocks in read until the other writes).
inline double eventfd_round_trip_cpu_ns(std::uint64_t round_trips) {
  const int there = ::eventfd(0, EFD_CLOEXEC), back = ::eventfd(0, EFD_CLOEXEC);
  std::atomic<std::uint64_t> peer_cpu{0};
  std::thread peer([&] {
    const std::uint64_t c0 = thread_cpu_ns();
    std::uint64_t v = 0;
    for (std::uint64_t i = 0; i < round_trips; ++i) {
      (void)!::read(there, &v, sizeof v);
      v = 1;
      (void)!::write(back, &v, sizeof v);
    }
    peer_cpu.store(thread_cpu_ns() - c0);
  });
  const std::uint64_t c0 = thread_cpu_ns();
  std::uint64_t v = 0;
  for (std::uint64_t i = 0; i < round_trips; ++i) {
    v = 1;
    (void)!::write(there, &v, sizeof v);
    (void)!::read(back, &v, sizeof v);
  }
  const std::uint64_t own = thread_cpu_ns() - c0;
  peer.join();
  ::close(there);
  ::close(back);
  return static_cast<double>(own + peer_cpu.load()) / static_cast<double>(round_trips);
}

/// Side by side in the same run: a ping-pong packet's CPU against the bare wake-up round trip it cannot beat.
inline void report_against_eventfd(benchmark::State& state, double cpu_ns_per_packet, std::uint64_t round_trips) {
  const double floor = eventfd_round_trip_cpu_ns(round_trips);
  state.counters["eventfd_rtt_cpu_ns"] = floor;
  state.counters["ratio_to_eventfd"] = cpu_ns_per_packet / floor;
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
inline void report_run(benchmark::State& state, const ipc::CaptureStats& capture, std::chrono::nanoseconds elapsed,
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
