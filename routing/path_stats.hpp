#pragma once
// Summary of one path's probe samples in a measurement round: minimum, nearest-rank percentiles, jitter,
// loss and counts per outcome.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "routing/route_policy_records.hpp"

namespace tervik::routing {

struct PathSampleSummary {
  // All five present, or all absent exactly when rtt_count is 0.
  std::optional<std::uint32_t> min_us;
  std::optional<std::uint32_t> p10_us;
  std::optional<std::uint32_t> p50_us;
  std::optional<std::uint32_t> p90_us;
  std::optional<std::uint32_t> p95_us;
  double jitter_us = 0;
  double loss_pct = 0;
  std::uint32_t sample_count = 0;
  std::uint32_t ok_count = 0;
  std::uint32_t timeout_count = 0;
  std::uint32_t responder_unavailable_count = 0;
  std::uint32_t rate_limited_count = 0;
  std::uint32_t rtt_count = 0;
  bool windowed = false;
};

enum class PathStatsError : std::uint8_t {
  RttPresenceMismatch = 0,  // an ok sample without an RTT, or another status with one
  OffsetsOutOfOrder = 1,    // offset_ms decreased from one sample to the next
};

/// Summarises a path's samples. With `windowed`, the statistics come from the per-window minima and loss counts
/// windows without any RTT. Errors: RttPresenceMismatch, OffsetsOutOfOrder (the caller skips the path).
[[nodiscard]] std::expected<PathSampleSummary, PathStatsError> summarize_path_stats(
    std::span<const ProbeSample> samples, bool windowed);

/// Minima of consecutive windows of 4 samples whose status is ok or timeout (a remainder of 1 to 3 is
/// dropped); an entry is absent when no sample of its window has an RTT.
[[nodiscard]] std::vector<std::optional<std::uint32_t>> window_minima(std::span<const ProbeSample> samples);

}  // namespace tervik::routing
