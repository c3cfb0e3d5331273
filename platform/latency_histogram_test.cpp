#include "platform/latency_histogram.hpp"

#include <gtest/gtest.h>

namespace tervik::platform {
namespace {

TEST(LatencyHistogram, EquivalenceRanges) {
  struct Row {
    std::uint64_t value, lowest, highest;
  };
  const Row rows[] = {
      {1, 1, 1},
      {1500, 1500, 1500},          // below 2048 every value is its own bucket
      {2047, 2047, 2047},
      {2048, 2048, 2049},          // second bucket: unit 2
      {1'234'567, 1'233'920, 1'234'943},
      {60'000'000'000, 59'995'324'416, 60'028'878'847},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(LatencyHistogram::lowest_equivalent(r.value), r.lowest);
    EXPECT_EQ(LatencyHistogram::highest_equivalent(r.value), r.highest);
  }
}

TEST(LatencyHistogram, SaturatesAtBothBounds) {
  LatencyHistogram h;
  h.record(0);
  EXPECT_EQ(h.total_count(), 1u);
  EXPECT_EQ(h.max(), 1u);
  h.record(90'000'000'000);
  EXPECT_EQ(h.max(), LatencyHistogram::highest_equivalent(60'000'000'000));
  EXPECT_EQ(h.value_at_quantile(1, 2), 1u);
  LatencyHistogram big;
  big.record_n(5, UINT64_MAX - 1);
  big.record_n(5, 10);
  EXPECT_EQ(big.total_count(), UINT64_MAX);
  EXPECT_EQ(big.value_at_quantile(99, 100), 5u);
}

TEST(LatencyHistogram, QuantilesByCeilingRank) {
  LatencyHistogram h;
  EXPECT_EQ(h.value_at_quantile(1, 2), 0u);
  EXPECT_EQ(h.max(), 0u);
  for (std::uint64_t v = 1; v <= 100; ++v) h.record(v * 10);  // 10, 20, ..., 1000
  EXPECT_EQ(h.value_at_quantile(50, 100), 500u);
  EXPECT_EQ(h.value_at_quantile(90, 100), 900u);
  EXPECT_EQ(h.value_at_quantile(99, 100), 990u);
  EXPECT_EQ(h.max(), 1000u);
  LatencyHistogram three;
  three.record(100);
  three.record(200);
  three.record(300);
  EXPECT_EQ(three.value_at_quantile(50, 100), 200u);  // ceil(1.5) = 2
  EXPECT_EQ(three.value_at_quantile(99, 100), 300u);
  three.reset();
  EXPECT_EQ(three.total_count(), 0u);
}

}  // namespace
}  // namespace tervik::platform
