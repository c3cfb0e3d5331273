#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "routing/path_stats.hpp"

namespace tervik::routing {
namespace {

ProbeSample ok(std::uint32_t rtt, std::uint32_t offset = 0) {
  return {offset, rtt, SampleStatus::ok};
}
ProbeSample lost(std::uint32_t offset = 0) {
  return {offset, std::nullopt, SampleStatus::timeout};
}
ProbeSample limited() {
  return {0, std::nullopt, SampleStatus::rate_limited};
}

TEST(PathStats, EmptyAndSingle) {
  const auto empty = summarize_path_stats({}, false);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->min_us || empty->p10_us || empty->p50_us || empty->p90_us || empty->p95_us);
  EXPECT_EQ(empty->jitter_us, 0);
  EXPECT_EQ(empty->loss_pct, 0);
  EXPECT_EQ(empty->sample_count, 0u);
  EXPECT_EQ(empty->rtt_count, 0u);

  const std::vector<ProbeSample> one{ok(1500)};
  const auto s = summarize_path_stats(one, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->min_us, 1500u);
  EXPECT_EQ(s->p10_us, 1500u);
  EXPECT_EQ(s->p95_us, 1500u);
  EXPECT_EQ(s->jitter_us, 0);
  EXPECT_EQ(s->loss_pct, 0);
}

TEST(PathStats, NearestRankPercentilesAndJitterInStoredOrder) {
  std::vector<ProbeSample> ten;
  for (std::uint32_t i = 1; i <= 10; ++i) ten.push_back(ok(i, i));
  const auto s = summarize_path_stats(ten, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->min_us, 1u);
  EXPECT_EQ(s->p10_us, 1u);
  EXPECT_EQ(s->p50_us, 5u);
  EXPECT_EQ(s->p90_us, 9u);
  EXPECT_EQ(s->p95_us, 10u);
  EXPECT_DOUBLE_EQ(s->jitter_us, 1.0);
  EXPECT_EQ(s->rtt_count, 10u);

  const std::vector<ProbeSample> unsorted{ok(10), ok(30), ok(20)};
  const auto u = summarize_path_stats(unsorted, false);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->min_us, 10u);
  EXPECT_EQ(u->p50_us, 20u);
  EXPECT_EQ(u->p95_us, 30u);
  EXPECT_DOUBLE_EQ(u->jitter_us, 15.0);
}

TEST(PathStats, LossCountsOnlyOkAndTimeout) {
  const std::vector<ProbeSample> three_one{ok(5), ok(6), ok(7), lost()};
  const auto a = summarize_path_stats(three_one, false);
  ASSERT_TRUE(a);
  EXPECT_DOUBLE_EQ(a->loss_pct, 25.0);
  EXPECT_EQ(a->ok_count, 3u);
  EXPECT_EQ(a->timeout_count, 1u);

  const std::vector<ProbeSample> limited_only{ok(5), limited()};
  const auto b = summarize_path_stats(limited_only, false);
  ASSERT_TRUE(b);
  EXPECT_DOUBLE_EQ(b->loss_pct, 0.0);
  EXPECT_EQ(b->rate_limited_count, 1u);
  EXPECT_EQ(b->sample_count, 2u);

  const std::vector<ProbeSample> timeouts{lost(), lost()};
  const auto c = summarize_path_stats(timeouts, false);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->p50_us);
  EXPECT_DOUBLE_EQ(c->loss_pct, 100.0);
}

TEST(PathStats, Errors) {
  const std::vector<ProbeSample> ok_without_rtt{{0, std::nullopt, SampleStatus::ok}};
  EXPECT_EQ(summarize_path_stats(ok_without_rtt, false).error(), PathStatsError::RttPresenceMismatch);
  const std::vector<ProbeSample> timeout_with_rtt{{0, 5u, SampleStatus::timeout}};
  EXPECT_EQ(summarize_path_stats(timeout_with_rtt, false).error(), PathStatsError::RttPresenceMismatch);
  const std::vector<ProbeSample> backwards{ok(1, 0), ok(1, 5), ok(1, 5), ok(1, 4)};
  EXPECT_EQ(summarize_path_stats(backwards, false).error(), PathStatsError::OffsetsOutOfOrder);
  // Presence is checked over every sample before any offset.
  const std::vector<ProbeSample> both{ok(1, 5), ok(1, 4), {6, std::nullopt, SampleStatus::ok}};
  EXPECT_EQ(summarize_path_stats(both, false).error(), PathStatsError::RttPresenceMismatch);
}

TEST(PathStats, WindowedFormUsesMinimaOfFullWindows) {
  std::vector<ProbeSample> nine;
  for (std::uint32_t i = 0; i < 9; ++i) nine.push_back(ok(100 - i, i));
  EXPECT_EQ(window_minima(nine), (std::vector<std::optional<std::uint32_t>>{97, 93}));
  const auto s = summarize_path_stats(nine, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rtt_count, 2u);
  EXPECT_EQ(s->min_us, 93u);
  EXPECT_TRUE(s->windowed);
  EXPECT_DOUBLE_EQ(s->loss_pct, 0.0);

  // A window of four timeouts is one lost window; rate-limited samples do not fill windows.
  const std::vector<ProbeSample> mixed{ok(50), lost(), limited(), lost(), lost(), lost(), lost(), lost(), lost()};
  EXPECT_EQ(window_minima(mixed), (std::vector<std::optional<std::uint32_t>>{50, std::nullopt}));
  const auto m = summarize_path_stats(mixed, true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rtt_count, 1u);
  EXPECT_DOUBLE_EQ(m->loss_pct, 50.0);
  EXPECT_EQ(m->timeout_count, 7u);
}

}  // namespace
}  // namespace tervik::routing
