#pragma once
// Processor use of another process and of its threads, interval by interval, as per cent of one logical
// processor. Two process figures from two clocks: the exact one, the process's CPU clock (the scheduler's
// nanosecond runtime of all its threads, exited ones included), and the ticks one, utime + stime of
// /proc/<pid>/stat, counted at the scheduler tick. Threads are read from /proc/<pid>/task/<tid>/schedstat and
// grouped by their OS name, which Linux cuts to 15 characters ("hvz-wfp-datapath" is "hvz-wfp-datapat").
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/unique_fd.hpp"

namespace tervik::bench {

using Nanos = std::chrono::nanoseconds;

inline constexpr std::string_view kExactCpuLabel =
    "CLOCK_PROCESS_CPUTIME_ID of the process (clock_getcpuclockid, scheduler runtime in ns)";
inline constexpr std::string_view kTicksCpuLabel = "/proc/<pid>/stat utime + stime (sampled at the scheduler tick)";
inline constexpr std::string_view kUnnamedThread = "(unnamed)";
inline constexpr std::string_view kUnattributed = "(unattributed)";
/// More unattributed runtime than this in one interval means threads were born since the last listing.
inline constexpr Nanos kRediscoverAbove{2'000'000};

/// The time-stamp counter's rate in Hz, calibrated once per process against the monotonic clock over 100 ms
/// (concurrent first callers wait for the one calibration). 0 when the counter cannot be read.
[[nodiscard]] double tsc_rate();
/// cycles / tsc_rate() rounded to the nearest nanosecond; zero when the rate is not a positive finite number.
[[nodiscard]] Nanos cycles_to_duration(std::uint64_t cycles);

/// The measured process pinned by a pidfd (so a reused pid never answers for it) and its /proc folder.
class ProcessProbe {
 public:
  /// Nothing when the process was not found or either open fails.
  [[nodiscard]] static std::optional<ProcessProbe> open(bool found, std::uint32_t pid);
  [[nodiscard]] std::uint32_t pid() const noexcept { return pid_; }
  /// False once the process has exited (also while it is a zombie).
  [[nodiscard]] bool alive() const;
  /// The process's CPU clock while it runs.
  [[nodiscard]] std::optional<Nanos> exact_runtime() const;
  /// utime + stime in nanoseconds while it runs.
  [[nodiscard]] std::optional<Nanos> tick_time() const;
  [[nodiscard]] int proc_dir() const noexcept { return proc_dir_.get(); }

 private:
  std::uint32_t pid_ = 0;
  UniqueFd pidfd_;
  UniqueFd proc_dir_;
};

/// One thread found in a listing; `dir` is its open /proc task folder.
struct ThreadInfo {
  std::string name;  // empty when the thread has none
  UniqueFd dir;
  std::uint32_t tid = 0;
};

struct ThreadSample {
  Nanos runtime{0};    // schedstat's exact runtime
  Nanos tick_time{0};  // utime + stime; read, not used in the figures
};

/// Every thread of the process whose task folder could be opened.
[[nodiscard]] std::vector<ThreadInfo> list_process_threads(const ProcessProbe& process);
/// Nothing when the thread has exited or its files cannot be read.
[[nodiscard]] std::optional<ThreadSample> sample_thread(const ThreadInfo& thread);

struct IntervalFigures {
  std::optional<double> exact_pct;
  std::optional<double> ticks_pct;
  /// Absent when the thread step did not run (no thread table, or no exact delta this interval).
  std::optional<std::map<std::string, double>> thread_pct;
};

class ProcessCpuSampler {
 public:
  /// Opens the process (when found), takes the first readings and makes the first thread listing.
  [[nodiscard]] static ProcessCpuSampler start(std::optional<std::uint32_t> pid);

  /// One interval of `wall_secs` seconds since the previous call (or the start).
  [[nodiscard]] IntervalFigures sample_interval(double wall_secs);

  /// True when the process was found and opened.
  [[nodiscard]] bool found() const noexcept { return process_.has_value(); }
  [[nodiscard]] bool has_thread_table() const noexcept { return threads_.has_value(); }
  /// Listings made after the start (the one at the start not counted).
  [[nodiscard]] std::uint64_t discovery_passes() const noexcept { return discovery_passes_; }

 private:
  struct Tracked {
    ThreadInfo info;
    Nanos previous{0};
  };
  void discover();

  std::optional<ProcessProbe> process_;
  std::optional<Nanos> previous_exact_;
  std::optional<Nanos> previous_ticks_;
  std::optional<std::unordered_map<std::uint32_t, Tracked>> threads_;
  std::uint64_t discovery_passes_ = 0;
};

}  // namespace tervik::bench
