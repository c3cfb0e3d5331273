#pragma once
// Counters and latency histograms of a running datapath and of each routed game process, and the readers
// that turn them into status records. Datapath threads gather samples in plain per-cycle lists and record
// them in one locked pass per histogram set, so no histogram lock is taken per packet.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/clock.hpp"
#include "ipc/datapath_stats.hpp"
#include "platform/latency_histogram.hpp"

namespace tervik::intercept {

using platform::LatencyHistogram;

/// One histogram and the mutex that guards it.
struct LockedHistogram {
  mutable std::mutex mutex;
  LatencyHistogram histogram;
};

enum Stage : std::size_t { kCaptureToWake = 0, kWakeToBatch, kBatchToRouted, kRoutedToSent, kWakeToRouted };
inline constexpr std::size_t kStageCount = 5;

/// Five stage histograms behind one mutex, in Stage order.
struct StageHistograms {
  mutable std::mutex mutex;
  std::array<LatencyHistogram, kStageCount> histograms;
};

/// Five lists of nanosecond values, one per stage; each packet adds one value to every list.
struct StageSamples {
  explicit StageSamples(std::size_t capacity);
  void clear() noexcept;
  std::array<std::vector<std::uint64_t>, kStageCount> lists;
};

#define TERVIK_DATAPATH_COUNTERS(X)                                                                                 \
  X(packets)                                                                                                        \
  X(batches) X(game_packets) X(foreign_packets) X(held_packets) X(hold_timeouts) X(reinject_errors) X(handle_swaps) \
      X(network_handles) X(classifications) X(offloaded_ports) X(known_ports) X(games)

#define TERVIK_GAME_COUNTERS(X)                                                                                   \
  X(packets)                                                                                                      \
  X(batches) X(overlay_packets) X(direct_packets) X(overlay_bytes) X(direct_bytes) X(fixed_egress_drops)          \
      X(reinject_errors) X(replies_injected) X(reply_batches) X(reply_queue_full) X(reply_inject_errors) X(ports) \
          X(flows) X(overlay_flows)

#define TERVIK_DECLARE_COUNTER(name) std::atomic<std::uint64_t> name{0};
struct DatapathCounters {
  TERVIK_DATAPATH_COUNTERS(TERVIK_DECLARE_COUNTER)
};
/// Counters of one routed game process, shared with every flow context of the game.
struct GameCounters {
  TERVIK_GAME_COUNTERS(TERVIK_DECLARE_COUNTER)
};
#undef TERVIK_DECLARE_COUNTER

/// Adds to a shared counter; relaxed, the readers load each counter on its own.
inline void bump(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) noexcept {
  counter.fetch_add(n, std::memory_order_relaxed);
}

/// Statistics of one routed game process.
struct GameStats {
  GameStats(std::uint32_t pid_, MonoTime start_) : start(start_), pid(pid_) {}
  MonoTime start;
  GameCounters counters;
  LockedHistogram latency;
  StageHistograms stages;
  std::uint32_t pid;
};

/// State of one running datapath, shared by its threads, the datapath slot and the readers.
struct DatapathShared {
  explicit DatapathShared(MonoTime start_) : start(start_) {}
  MonoTime start;
  DatapathCounters counters;
  LockedHistogram latency;
  StageHistograms stages;
  mutable std::mutex stats_mutex;
  std::map<std::uint32_t, std::shared_ptr<GameStats>> stats;  // guarded by stats_mutex
  std::atomic<bool> running{true};
};

// The statistics records of the pipe are the datapath's own: described once in ipc/, filled here, written by the
// service without a copy.
using ::tervik::ipc::CaptureStats;
using ::tervik::ipc::DatapathStages;
using ::tervik::ipc::DatapathStats;
using ::tervik::ipc::LatencySummary;

/// Records each sample (0 as 1) under the histogram's lock; an empty list takes no lock.
void record_latency_samples(LockedHistogram& h, std::span<const std::uint64_t> samples);
/// Records list i into stage histogram i under one lock; ignored as a whole when the first list is empty.
/// The caller empties the lists afterwards.
void merge_stage_samples(StageHistograms& h, const StageSamples& samples);
/// Moves a game's pending samples into its histograms and empties all six lists.
void flush_game_samples(std::vector<std::uint64_t>& latency, StageSamples& stages, GameStats& game);

/// Appends one routed packet's stage values: c capture, w wake, b batch start, e when the sink returned
/// (all performance-counter ticks); routed_to_sent is 0.
void record_routed_stages(StageSamples& s, std::int64_t c, std::int64_t w, std::int64_t b, std::int64_t e,
                          std::int64_t frequency);
/// As above for a passed-through packet: e is the end of classification, sent_ns the injection call's time.
void record_passthrough_stages(StageSamples& s, std::int64_t c, std::int64_t w, std::int64_t b, std::int64_t e,
                               std::uint64_t sent_ns, std::int64_t frequency);

/// Nanoseconds to microseconds with one decimal, halves away from zero.
[[nodiscard]] double ns_to_us_1dp(std::uint64_t ns) noexcept;
[[nodiscard]] ipc::LatencySummary summarise(const LatencyHistogram& h) noexcept;
[[nodiscard]] ipc::LatencySummary summarise_locked(const LockedHistogram& h);
[[nodiscard]] ipc::DatapathStages summarise_stages(const StageHistograms& h);

/// Whole milliseconds from start to now; 0 when start lies after now.
[[nodiscard]] std::uint64_t uptime_ms(MonoTime start, MonoTime now) noexcept;
/// packets / batches to two decimals, halves away from zero; 0 without batches.
[[nodiscard]] double average_batch(std::uint64_t packets, std::uint64_t batches) noexcept;

[[nodiscard]] ipc::CaptureStats fill_capture_stats(const DatapathShared& d, MonoTime now);
[[nodiscard]] ipc::DatapathStats build_game_record(std::uint32_t pid, std::uint64_t uptime, const GameCounters& g,
                                                   const DatapathCounters& d, const LockedHistogram& latency,
                                                   const StageHistograms& stages);
/// One record per game of the statistics map, in pid order; summarising never holds the map lock.
[[nodiscard]] std::vector<ipc::DatapathStats> game_stats_records(const DatapathShared& d, MonoTime now);
[[nodiscard]] std::optional<ipc::DatapathStats> snapshot_game_stats(const DatapathShared& d, std::uint32_t pid,
                                                                    MonoTime now);

/// Process-wide list of running datapaths (weak references); a datapath adds itself when its start succeeds.
/// Process-wide on purpose: every capture backend adds the datapath it starts, whoever started it, and the
/// service's statistics reply reads them from the IPC side, which does not own the capture. Owned by the service,
/// the list would have to pass through each backend's options and from one subsystem to another; it owns nothing
/// (weak references), so a datapath still lives exactly as long as its owner keeps it.
void register_datapath(const std::shared_ptr<DatapathShared>& d);
/// The live datapaths in order; entries whose datapath is gone are dropped from the list.
[[nodiscard]] std::vector<std::shared_ptr<DatapathShared>> live_datapaths();
/// Capture statistics of the first live datapath, or nothing.
[[nodiscard]] std::optional<ipc::CaptureStats> collect_capture_stats(MonoTime now = MonoClock::now());
/// Game records of every live datapath, in order.
[[nodiscard]] std::vector<ipc::DatapathStats> collect_datapath_stats(MonoTime now = MonoClock::now());

}  // namespace tervik::intercept
