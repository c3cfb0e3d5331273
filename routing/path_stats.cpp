#include "routing/path_stats.hpp"

#include <algorithm>

namespace tervik::routing {

namespace {
constexpr std::size_t kWindow = 4;

std::uint32_t nearest_rank(const std::vector<std::uint32_t>& sorted, std::uint64_t percent) {
  const std::uint64_t m = sorted.size();
  const std::uint64_t rank = (m * percent + 99) / 100;  // ceil, exactly in integers
  std::uint64_t index = rank == 0 ? 0 : rank - 1;
  if (index > m - 1) index = m - 1;
  return sorted[static_cast<std::size_t>(index)];
}
}  // namespace

std::vector<std::optional<std::uint32_t>> window_minima(std::span<const ProbeSample> samples) {
  std::vector<std::optional<std::uint32_t>> minima;
  std::optional<std::uint32_t> current;
  std::size_t in_window = 0;
  for (const auto& s : samples) {
    if (s.status != SampleStatus::ok && s.status != SampleStatus::timeout) continue;
    if (s.rtt_us && (!current || *s.rtt_us < *current)) current = s.rtt_us;
    if (++in_window == kWindow) {
      minima.push_back(current);
      current.reset();
      in_window = 0;
    }
  }
  return minima;
}

std::expected<PathSampleSummary, PathStatsError> summarize_path_stats(std::span<const ProbeSample> samples,
                                                                      bool windowed) {
  for (const auto& s : samples) {
    if (s.rtt_us.has_value() != (s.status == SampleStatus::ok)) {
      return std::unexpected(PathStatsError::RttPresenceMismatch);
    }
  }
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i].offset_ms < samples[i - 1].offset_ms) return std::unexpected(PathStatsError::OffsetsOutOfOrder);
  }

  PathSampleSummary out;
  out.sample_count = static_cast<std::uint32_t>(samples.size());
  for (const auto& s : samples) {
    switch (s.status) {
      case SampleStatus::ok:
        ++out.ok_count;
        break;
      case SampleStatus::timeout:
        ++out.timeout_count;
        break;
      case SampleStatus::responder_unavailable:
        ++out.responder_unavailable_count;
        break;
      case SampleStatus::rate_limited:
        ++out.rate_limited_count;
        break;
    }
  }

  std::vector<std::uint32_t> rtts;
  std::uint64_t lost = 0;
  std::uint64_t base = 0;
  if (!windowed) {
    rtts.reserve(out.ok_count);
    for (const auto& s : samples) {
      if (s.status == SampleStatus::ok) rtts.push_back(*s.rtt_us);
    }
    lost = out.timeout_count;
    base = std::uint64_t{out.ok_count} + out.timeout_count;
  } else {
    const auto minima = window_minima(samples);
    for (const auto& m : minima) {
      if (m) {
        rtts.push_back(*m);
      } else {
        ++lost;
      }
    }
    base = minima.size();
  }

  out.rtt_count = static_cast<std::uint32_t>(rtts.size());
  if (!rtts.empty()) {
    std::vector<std::uint32_t> sorted = rtts;
    std::sort(sorted.begin(), sorted.end());
    out.min_us = sorted.front();
    out.p10_us = nearest_rank(sorted, 10);
    out.p50_us = nearest_rank(sorted, 50);
    out.p90_us = nearest_rank(sorted, 90);
    out.p95_us = nearest_rank(sorted, 95);
  }
  if (rtts.size() >= 2) {
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i < rtts.size(); ++i) {
      sum += rtts[i] > rtts[i - 1] ? rtts[i] - rtts[i - 1] : rtts[i - 1] - rtts[i];
    }
    out.jitter_us = static_cast<double>(sum) / static_cast<double>(rtts.size() - 1);
  }
  if (base > 0) out.loss_pct = static_cast<double>(lost) * 100.0 / static_cast<double>(base);
  out.windowed = windowed;
  return out;
}

}  // namespace tervik::routing
