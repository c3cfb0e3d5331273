#include "platform/latency_histogram.hpp"

#include <algorithm>
#include <bit>

namespace tervik::platform {
namespace {

constexpr int kLeadingZeroCountBase = 64 - LatencyHistogram::kSubBucketHalfCountMagnitude - 1;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}

int bucket_index(std::uint64_t value) noexcept {
  return kLeadingZeroCountBase - std::countl_zero(value | std::uint64_t{LatencyHistogram::kSubBucketCount - 1});
}

}  // namespace

LatencyHistogram::LatencyHistogram() : counts_(kCountsLen, 0) {}

std::size_t LatencyHistogram::counts_index(std::uint64_t value) noexcept {
  const int bucket = bucket_index(value);
  const auto sub_bucket = static_cast<std::size_t>(value >> bucket);
  return (static_cast<std::size_t>(bucket + 1) << kSubBucketHalfCountMagnitude) + sub_bucket - kSubBucketHalfCount;
}

std::uint64_t LatencyHistogram::value_from_index(std::size_t index) noexcept {
  int bucket = static_cast<int>(index >> kSubBucketHalfCountMagnitude) - 1;
  std::size_t sub_bucket = (index & (kSubBucketHalfCount - 1)) + kSubBucketHalfCount;
  if (bucket < 0) {
    sub_bucket -= kSubBucketHalfCount;
    bucket = 0;
  }
  return std::uint64_t{sub_bucket} << bucket;
}

std::uint64_t LatencyHistogram::lowest_equivalent(std::uint64_t value) noexcept {
  const int bucket = bucket_index(value);
  return (value >> bucket) << bucket;
}

std::uint64_t LatencyHistogram::highest_equivalent(std::uint64_t value) noexcept {
  const int bucket = bucket_index(value);
  const std::uint64_t sub_bucket = value >> bucket;
  const int adjusted = sub_bucket >= kSubBucketCount ? bucket + 1 : bucket;
  return lowest_equivalent(value) + (std::uint64_t{1} << adjusted) - 1;
}

void LatencyHistogram::record_n(std::uint64_t value_ns, std::uint64_t count) noexcept {
  const std::uint64_t v = std::clamp(value_ns, kLowest, kHighest);
  auto& c = counts_[counts_index(v)];
  c = saturating_add(c, count);
  total_ = saturating_add(total_, count);
  max_value_ = std::max(max_value_, v);
}

void LatencyHistogram::reset() noexcept {
  std::fill(counts_.begin(), counts_.end(), 0);
  total_ = 0;
  max_value_ = 0;
}

std::uint64_t LatencyHistogram::max() const noexcept { return total_ == 0 ? 0 : highest_equivalent(max_value_); }

std::uint64_t LatencyHistogram::value_at_quantile(std::uint64_t numerator, std::uint64_t denominator) const noexcept {
  if (total_ == 0 || denominator == 0) return 0;
  __extension__ using u128 = unsigned __int128;
  const u128 scaled = static_cast<u128>(total_) * std::min(numerator, denominator);
  auto rank = static_cast<std::uint64_t>((scaled + denominator - 1) / denominator);
  rank = std::max<std::uint64_t>(rank, 1);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    seen = saturating_add(seen, counts_[i]);
    if (seen >= rank) return highest_equivalent(value_from_index(i));
  }
  return max();
}

}  // namespace tervik::platform
