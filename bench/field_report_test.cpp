#include "bench/field_report.hpp"

#include <gtest/gtest.h>

namespace tervik::bench {
namespace {

TEST(FieldAcceptance, LimitsOfTheVerdicts) {
  struct Row {
    std::uint64_t overlay_bytes, direct_bytes;
    std::uint64_t first_wait_samples;
    std::uint32_t first_wait_p95_us;
    std::optional<double> pct;          // none: null
    std::optional<bool> pct_ok;         // none: null
    std::optional<bool> first_wait_ok;  // none: null
  };
  const Row rows[] = {
      {990, 10, 3, 30'000, 99.0, true, true},
      {989, 11, 3, 30'001, 98.9, false, false},
      {0, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt},
      {0, 0, 0, 99'999, std::nullopt, std::nullopt, std::nullopt},
      {1, 0, 1, 0, 100.0, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.overlay_bytes << "/" << r.direct_bytes << " p95 " << r.first_wait_p95_us
                                      << " samples " << r.first_wait_samples);
    ipc::DatapathStats game;
    game.overlay_bytes = r.overlay_bytes;
    game.direct_bytes = r.direct_bytes;
    supervision::RouterCountersSnapshot router;
    router.first_wait_samples = r.first_wait_samples;
    router.first_wait_p95_us = r.first_wait_p95_us;
    const json::JsonValue a = build_field_acceptance(true, game, std::nullopt, router);
    const json::JsonValue* pct = a.find("overlay_bytes_pct");
    if (r.pct) {
      ASSERT_EQ(pct->kind(), json::JsonKind::Float);
      EXPECT_DOUBLE_EQ(pct->as_float(), *r.pct);
    } else {
      EXPECT_TRUE(pct->is_null());
    }
    const json::JsonValue* pct_ok = a.find("overlay_bytes_pct_ge_99");
    EXPECT_EQ(pct_ok->is_null(), !r.pct_ok.has_value());
    if (r.pct_ok) {
      EXPECT_EQ(pct_ok->as_bool(), *r.pct_ok);
    }
    const json::JsonValue* wait_ok = a.find("first_wait_p95_le_30ms");
    EXPECT_EQ(wait_ok->is_null(), !r.first_wait_ok.has_value());
    if (r.first_wait_ok) {
      EXPECT_EQ(wait_ok->as_bool(), *r.first_wait_ok);
    }
    EXPECT_EQ(a.find("first_wait_p95_us")->as_unsigned(), r.first_wait_p95_us);
  }
}

TEST(FieldAcceptance, FailsafeFlowsAddUpWithoutWrapping) {
  supervision::RouterCountersSnapshot router;
  router.failsafe_budget = UINT64_MAX - 1;
  router.failsafe_rejected = 5;
  const json::JsonValue a = build_field_acceptance(false, ipc::DatapathStats{}, ipc::CaptureStats{}, router);
  EXPECT_EQ(a.find("failsafe_flows")->as_unsigned(), UINT64_MAX);
  EXPECT_EQ(a.find("hold_timeouts")->as_unsigned(), 0u);
  EXPECT_FALSE(a.find("game_started_after_capture")->as_bool());
}

TEST(FieldReport, RouteModesAsWordsAndCountersInReportOrder) {
  EXPECT_EQ(route_mode_word(ipc::EffectiveRouteMode::Relay), "Relay");
  EXPECT_EQ(route_mode_word(ipc::EffectiveRouteMode::FailsafeDirect), "FailsafeDirect");
  EXPECT_EQ(route_mode_word(ipc::EffectiveRouteMode::DirectExcluded), "DirectExcluded");
  EXPECT_EQ(route_mode_word(ipc::EffectiveRouteMode::Idle), "Idle");

  supervision::RouterCountersSnapshot c;
  c.flows = 3;
  c.first_wait_max_us = 9;
  const json::JsonValue v = router_counters_to_json(c);
  ASSERT_EQ(v.members().size(), 38u) << "34 counters and four first-wait figures";
  EXPECT_EQ(v.members().front().key, "flows");
  EXPECT_EQ(v.members().front().value.as_unsigned(), 3u);
  EXPECT_EQ(v.members().back().key, "first_wait_max_us");
  EXPECT_EQ(v.members().back().value.as_unsigned(), 9u);
}

}  // namespace
}  // namespace tervik::bench
