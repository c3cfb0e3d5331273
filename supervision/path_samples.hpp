#pragma once
// What the supervisor learns per path: the sample windows of the primary, the admitted backup paths, the direct
// path and the explore path; the ledger of probes it sent; how a probe outcome is booked (feeding the relay latency
// memory and, for the two multipath paths, the router's multipath state); and the scores computed from a window.
//
// Everything here belongs to the supervisor's task and is used without a lock; the router is only told through
// the notes it returns (apply_multipath_note), so the booking rules are tested without a router.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "control/plan.hpp"
#include "quic/liveness.hpp"
#include "routing/route_policy_records.hpp"
#include "supervision/relay_latency_memory.hpp"
#include "supervision/router_records.hpp"

namespace tervik::supervision {

class SessionRouter;

/// The measurement state of one path.
struct PathWindow {
  static constexpr std::size_t kMaxRecent = 64;
  /// Samples of the current round from measurement probes (the direct path: from its probe tasks); emptied at each
  /// round.
  std::vector<routing::ProbeSample> round;
  /// The relay's split of each answered measurement probe of the round; emptied at each round.
  std::vector<routing::DecompositionSample> decomposition;
  /// Samples of liveness probes, oldest first; at most kMaxRecent.
  std::vector<routing::ProbeSample> recent;

  /// Empties the round and decomposition samples.
  void clear_round() noexcept;
  /// Keeps only the newest `keep` recent samples.
  void cut_recent(std::size_t keep);
};

/// One measured relay path: who it is and its window.
struct MeasuredPath {
  std::uint32_t path_id = 0;         // the ingress relay id
  std::uint8_t role = kRolePrimary;  // 0 primary, 1 secondary, 2 standby (and the explore path)
  std::string interface_label;       // the key of the relay latency memory
  PathWindow window;
};

/// The supervisor's windows. Batch order: the primary, the admitted paths in the order of the supervisor's
/// admitted-path list (keep `admitted` in that order), the direct path last; the explore path carries its own.
struct PathWindows {
  MeasuredPath primary;
  std::vector<MeasuredPath> admitted;
  PathWindow direct;
  std::optional<MeasuredPath> explore;

  /// The primary's or an admitted path's record (not the explore path's); nullptr for an unknown id.
  [[nodiscard]] MeasuredPath* find(std::uint32_t path_id) noexcept;
  /// Empties the round samples of every window, the explore path's included.
  void clear_round() noexcept;
  /// Cuts the recent samples of every window to the newest `keep`.
  void cut_recent(std::size_t keep);
};

/// Appends `sample` to a path's window: the explore path's when `explore` is set (and its id matches), else the
/// primary's or the admitted path's with this id; to the recent samples (newest 64 kept) when `recent`, else to the
/// round samples. False (nothing appended) for an unknown path.
bool trim_sample_window(PathWindows& windows, bool explore, std::uint32_t path_id, bool recent,
                        const routing::ProbeSample& sample);

/// One probe the supervisor sent and has not yet seen answered or expired.
struct OutstandingProbe {
  enum class Kind : std::uint8_t { Relay = 0, Explore = 1 };
  Kind kind = Kind::Relay;
  std::uint32_t path_id = 0;
  MonoTime sent{};
  bool liveness = false;  // a liveness probe; else a measurement probe
};

/// The supervisor's own record of its probes, keyed by (probe tag, sequence number).
class ProbeLedger {
 public:
  void record(quic::ProbeKey key, const OutstandingProbe& probe);
  /// Takes the entry out; nothing for an unknown key.
  [[nodiscard]] std::optional<OutstandingProbe> take(quic::ProbeKey key);
  /// Forgets every probe sent to an explore relay: once that relay is retired its table is gone, so nothing would
  /// ever answer or expire them.
  void forget_explore();
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::unordered_map<std::uint64_t, OutstandingProbe> entries_;
};

/// An answer counts when its round trip is at most this long; a later one is booked as a timeout.
inline constexpr std::chrono::nanoseconds kAcceptedRtt{1'500'000'000};

/// What the multipath state of the router is to learn: an RTT sample of path 0 or 1, or a loss when `rtt` is empty.
struct MultipathNote {
  std::uint16_t path_index = 0;
  std::optional<std::chrono::nanoseconds> rtt;
  friend bool operator==(const MultipathNote&, const MultipathNote&) = default;
};

/// Tells the router's multipath state (apply_path_event / apply_path_update).
void apply_multipath_note(SessionRouter& router, const MultipathNote& note);

/// The start of the current measurement round.
struct RoundStart {
  MonoTime mono{};
  std::uint64_t unix_ms = 0;
};

/// Milliseconds from `start` to `now`, saturating; 0 when `now` is before `start`.
[[nodiscard]] std::uint32_t round_offset_ms(MonoTime start, MonoTime now) noexcept;

/// What booking one probe result did.
struct MeasurementBooking {
  bool known = false;  // the ledger had the probe
  std::uint32_t path_id = 0;
  /// The relay latency memory reported a significant change of this relay's latency (liveness answers only).
  bool latency_changed = false;
  std::optional<MultipathNote> multipath;
};

/// Books one probe result from a path task or the explore measurement. The ledger entry tells the path and whether
/// it was a liveness probe. An answer is accepted when its round trip is at most 1.5 s and, for a measurement
/// probe, the relay's reply status is 0 (other statuses: 1 timeout, 2 responder unavailable, 3 rate limited, 4
/// responder unavailable). Accepted liveness answers of the primary or an admitted path feed the latency memory
/// (with `now_unix_ms`); the primary and a role-1 path also give a multipath note (answer or loss). Then, unless
/// the round start lies after `now`, the sample goes into the path's window: liveness to the recent samples,
/// measurement to the round samples, with the relay's split (values a and b) for an accepted measurement answer.
[[nodiscard]] MeasurementBooking record_measurement(ProbeLedger& ledger, PathWindows& windows, RelayEwmaTable& memory,
                                                    const quic::ProbeResult& result, MonoTime round_start, MonoTime now,
                                                    std::uint64_t now_unix_ms);

/// Books a probe that went unanswered past the expiry cutoff: its ledger entry is taken out and a timeout sample
/// is appended (liveness: recent samples; measurement: round samples). A liveness probe of the primary or a role-1
/// path gives a loss note. Nothing for a key the ledger does not hold. With `record_samples` false (slow mode)
/// only the ledger entry is removed.
[[nodiscard]] MeasurementBooking book_expired_probe(ProbeLedger& ledger, PathWindows& windows, quic::ProbeKey key,
                                                    MonoTime round_start, MonoTime now, bool record_samples = true);

/// A failed or refused probe send: a responder-unavailable sample in the path's window.
void book_unsent_probe(PathWindows& windows, bool explore, std::uint32_t path_id, bool liveness, MonoTime round_start,
                       MonoTime now);

/// What one direct-path probe task reported.
struct DirectOutcome {
  enum class Kind : std::uint8_t { Measured, TimedOut, Failed };
  Kind kind = Kind::Failed;
  std::chrono::nanoseconds rtt{0};  // Measured only
};

/// Books a direct-path result into the direct window's round samples. Dropped (false) when the task was started
/// before the round start. The offset is from the round start to `started`; an RTT beyond the unsigned 32-bit
/// microsecond range is stored as 4,294,967,295 µs.
bool book_direct_result(PathWindows& windows, MonoTime started, const DirectOutcome& outcome, MonoTime round_start);

/// Median RTT of the answered samples in milliseconds (nearest rank); nothing without an answered sample.
[[nodiscard]] std::optional<double> median_sample_ms(std::span<const routing::ProbeSample> samples);

/// A path's score.
struct PathScore {
  double cost_ms = 0;  // 0.5 p50 + 0.5 p90 + jitter + 15 × loss
  double p50_ms = 0;
  double spread_ms = 0;  // max(0, jitter, p90 - p50)
  double loss_pct = 0;
  double jitter_ms = 0;
  std::uint32_t path_id = 0;
  std::uint8_t tag = 0;  // the caller's tag
  friend bool operator==(const PathScore&, const PathScore&) = default;
};

/// Scores a window's round samples (`use_round`) or recent samples. Nothing with fewer than four samples that were
/// answered or timed out, or when the samples cannot be summarised; with no answer: cost 1500 ms, loss 100 %.
[[nodiscard]] std::optional<PathScore> summarise_path_stats(std::uint32_t path_id, const PathWindow& window,
                                                            std::uint8_t tag, bool use_round);

/// A running path's egress pairs after a renewal: install them in the router's slots of `path_id`.
struct EgressUpdate {
  std::uint32_t path_id = 0;
  std::vector<EgressPair> pairs;
  friend bool operator==(const EgressUpdate&, const EgressUpdate&) = default;
};

/// Copies the renewed plan's egress options into the running paths' plans (`running`: the primary's plan first,
/// then each admitted path's): a running path takes the options of the renewed plan's path with the same ingress
/// relay and egress relay (primary, secondary, standby, then explore paths). Paths without a match keep theirs.
/// Gives the updates to install (apply_egress_updates).
[[nodiscard]] std::vector<EgressUpdate> copy_path_plan(const control::SessionPlan& renewed,
                                                       std::span<control::PathPlan* const> running);

/// Installs the updates in the router (visit_plan_paths, which empties its decision cache).
void apply_egress_updates(SessionRouter& router, std::span<const EgressUpdate> updates);

/// The first three bytes of a /24.
using Prefix24 = std::array<std::uint8_t, 3>;

/// The /24 prefixes of the plan's IPv4 probe-target destinations.
[[nodiscard]] std::set<Prefix24> probe_destination_prefixes(const control::SessionPlan& plan);

}  // namespace tervik::supervision
