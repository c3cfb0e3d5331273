#pragma once
// High-dynamic-range histogram of nanosecond latencies: 1 ns .. 60 s at 3 significant decimal digits
// (2048 sub-buckets, 26 buckets, 27,648 counters). Fixed size, never grows, saturates instead of failing.
// Not thread-safe: owners put it behind their own lock.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tervik::platform {

class LatencyHistogram {
 public:
  static constexpr std::uint64_t kLowest = 1;
  static constexpr std::uint64_t kHighest = 60'000'000'000;
  static constexpr int kSubBucketCount = 2048;
  static constexpr int kSubBucketHalfCount = kSubBucketCount / 2;
  static constexpr int kSubBucketHalfCountMagnitude = 10;
  static constexpr int kBucketCount = 26;
  static constexpr std::size_t kCountsLen = std::size_t{kBucketCount + 1} * kSubBucketHalfCount;
  static_assert(kCountsLen == 27'648);

  LatencyHistogram();

  /// Records one sample; values outside 1..60 s count as the nearest bound (0 as 1).
  void record(std::uint64_t value_ns) noexcept { record_n(value_ns, 1); }
  void record_n(std::uint64_t value_ns, std::uint64_t count) noexcept;
  void reset() noexcept;

  [[nodiscard]] std::uint64_t total_count() const noexcept { return total_; }
  /// Highest value equivalent to the largest recorded sample; 0 when empty.
  [[nodiscard]] std::uint64_t max() const noexcept;
  /// The sample at rank ceil(numerator/denominator x count) (at least 1), reported as the highest value
  /// equivalent to it; 0 when empty. Integer ratio so p99 of 100 samples is exactly rank 99.
  [[nodiscard]] std::uint64_t value_at_quantile(std::uint64_t numerator, std::uint64_t denominator) const noexcept;

  /// The counters in index order (the standard HDR layout: bucket 0 whole, then the upper half of each later one),
  /// for serialisers.
  [[nodiscard]] std::span<const std::uint64_t> counts() const noexcept { return counts_; }

  [[nodiscard]] static std::uint64_t lowest_equivalent(std::uint64_t value) noexcept;
  [[nodiscard]] static std::uint64_t highest_equivalent(std::uint64_t value) noexcept;

 private:
  [[nodiscard]] static std::size_t counts_index(std::uint64_t value) noexcept;
  [[nodiscard]] static std::uint64_t value_from_index(std::size_t index) noexcept;

  std::vector<std::uint64_t> counts_;
  std::uint64_t total_ = 0;
  std::uint64_t max_value_ = 0;
};

}  // namespace tervik::platform
