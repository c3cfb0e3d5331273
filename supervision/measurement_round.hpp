#pragma once
// The measurement side of a running session: every 30 s of active probing the samples its paths gathered go to the
// control plane as one batch (each relay path, the direct path and the explore relay, with an RTT histogram per
// path), and on every evaluation tick the liveness samples become the first-leg list sent with the next renewal.
//
// The supervisor owns the sample windows; at a round end it takes each window's round samples out (the window keeps
// empty sequences) and hands them here in window order: primary, each admitted path, direct. Building the batch is
// plain code; the upload is the one wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "control/plan.hpp"
#include "routing/route_policy_records.hpp"
#include "supervision/path_samples.hpp"
#include "supervision/route_policy_api.hpp"

namespace tervik::supervision {

class SessionRouter;

inline constexpr std::chrono::seconds kRoundLength{30};
inline constexpr std::uint32_t kFirstLegSpacingMs = 500;
inline constexpr std::size_t kKeptLivenessSamples = 16;

/// One window's round samples, taken out at the round end.
struct WindowTake {
  routing::RoutePath path;
  std::vector<routing::ProbeSample> samples;
  std::vector<routing::DecompositionSample> decomposition;
};

/// One path's liveness samples for the first-leg list.
struct LivenessTake {
  std::uint32_t relay_id = 0;
  std::span<const routing::ProbeSample> liveness;
};

/// What a round end takes out of the session's windows.
struct RoundTake {
  std::vector<WindowTake> windows;    // primary, each admitted path, direct
  std::optional<WindowTake> explore;  // the explore relay's, while one runs
};

/// Takes every window's round and decomposition samples out (the windows keep empty sequences) and cuts their
/// liveness samples to the newest kKeptLivenessSamples; the explore path's round samples come out too.
[[nodiscard]] RoundTake take_round_windows(PathWindows& windows);

/// The liveness samples of the primary and then each admitted path, for compute_first_legs; they refer to
/// `windows`.
[[nodiscard]] std::vector<LivenessTake> first_leg_inputs(const PathWindows& windows);

/// The path entries of a batch: one per window with samples, in the given order, then the explore relay's unless an
/// entry already names that relay (its samples are dropped then). Samples sorted by offset (stable), each entry with
/// its RTT histogram.
[[nodiscard]] std::vector<routing::PathMeasurement> build_round_paths(std::vector<WindowTake> windows,
                                                                      std::optional<WindowTake> explore);

/// Median RTT of each relay entry, in µs, under the egress relay the plan pairs it with (primary, secondary,
/// standby, then explore paths, matched by ingress relay), or under its own id when the plan does not list it. A
/// later entry with the same egress overwrites an earlier one; an entry without RTTs is skipped.
[[nodiscard]] std::unordered_map<std::uint32_t, std::uint32_t> egress_latency_map(
    std::span<const routing::PathMeasurement> paths, const control::SessionPlan& plan);

/// started + the larger of the round's elapsed milliseconds and the largest sample offset.
[[nodiscard]] std::uint64_t round_ended_at_ms(std::uint64_t started_at_ms, std::uint64_t elapsed_ms,
                                              std::span<const routing::PathMeasurement> paths) noexcept;

/// 16 random bytes as 32 lower-case hexadecimal digits.
[[nodiscard]] std::string new_round_id();

/// When the current round began, how long it runs, and how many rounds began. One per session: the probes' sample
/// offsets, the round end and the upload all read this one.
class MeasurementRound {
 public:
  explicit MeasurementRound(std::chrono::nanoseconds length = kRoundLength) noexcept : length_(length) {}
  void start(MonoTime now, std::uint64_t now_unix_ms) noexcept;
  /// True once the round's length of monotonic time has passed since the start.
  [[nodiscard]] bool due(MonoTime now) const noexcept;
  [[nodiscard]] std::chrono::nanoseconds length() const noexcept { return length_; }
  [[nodiscard]] MonoTime started() const noexcept { return started_; }
  [[nodiscard]] std::uint64_t started_unix_ms() const noexcept { return started_ms_; }
  [[nodiscard]] std::uint64_t count() const noexcept { return count_; }

 private:
  std::chrono::nanoseconds length_;
  MonoTime started_{};
  std::uint64_t started_ms_ = 0;
  std::uint64_t count_ = 0;
};

/// What a round end came to.
enum class RoundOutcome : std::uint8_t {
  no_probe_target,  // nothing built; the samples were dropped
  no_paths,         // no window had samples
  invalid,          // the batch failed the request checks and was not sent
  accepted,         // the control plane acknowledged this round
  not_accepted,     // the upload failed or the acknowledgement named another round
};

struct RoundEndInput {
  std::optional<control::ProbeTargetV3> target;  // the round's probe target, if the plan offers one
  RoundTake taken;
  MonoTime now{};
};

/// Builds and uploads the batch of the round `round` (steps the supervisor runs when it is due): destinations and
/// product telemetry come from the router (both are counted since the previous round), `round_id` is fresh. An
/// invalid batch is logged ("skipping invalid v3 measurement batch", `err`) and not sent; a failed upload or an
/// acknowledgement of another round is logged at debug ("v3 measurement batch not accepted", `error`) and not
/// retried. An acknowledgement carrying a session token replaces the plan's.
[[nodiscard]] boost::asio::awaitable<RoundOutcome> end_measurement_round(RoutePolicyApi& api,
                                                                         control::SessionPlan& plan,
                                                                         const MeasurementRound& round,
                                                                         SessionRouter& router, RoundEndInput input);

/// The first-leg list of this tick: for each path (primary, then admitted paths) with answered liveness samples,
/// their median as if taken 500 ms apart, with the count behind it; `on_latency` hears each relay's median in ms
/// (the router's first leg). None when no path yields one: the caller keeps its previous list then.
[[nodiscard]] std::optional<std::vector<routing::FirstLegSample>> compute_first_legs(
    std::span<const LivenessTake> paths, std::uint64_t now_unix_ms,
    const std::function<void(std::uint32_t relay_id, double p50_ms)>& on_latency);

}  // namespace tervik::supervision
