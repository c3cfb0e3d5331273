#include "domain/dual_route.hpp"

#include <gtest/gtest.h>

namespace tervik::domain {
namespace {

TEST(DualRoute, SettingText) {
  struct Case {
    const char* value;
    DualRouteMode mode;
  };
  const Case cases[] = {{" Always ", DualRouteMode::Always},  {"yes", DualRouteMode::Adaptive},
                        {"   ", DualRouteMode::Adaptive},     {"", DualRouteMode::Adaptive},
                        {"FALSE", DualRouteMode::Off},        {"0", DualRouteMode::Off},
                        {"No", DualRouteMode::Off},           {"on", DualRouteMode::Always},
                        {"1", DualRouteMode::Always},         {"adaptive", DualRouteMode::Adaptive},
                        {"\xc3\xa9", DualRouteMode::Adaptive}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_dual_route_setting(c.value), c.mode);
  }
}

TEST(DualRoute, PolicyBothWays) {
  struct Case {
    DualRouteMode mode;
    MultipathPolicy policy;
    std::string_view text;
  };
  const Case cases[] = {{DualRouteMode::Off, MultipathPolicy::HotStandbyZeroRtt, "off"},
                        {DualRouteMode::Adaptive, MultipathPolicy::AdaptiveDuplication, "adaptive"},
                        {DualRouteMode::Always, MultipathPolicy::LowestLatencyFirst, "always"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_text(c.mode), c.text);
    EXPECT_EQ(policy_for_dual_route(c.mode), c.policy);
    EXPECT_EQ(dual_route_for_policy(c.policy), c.mode);
  }
  EXPECT_EQ(dual_route_for_policy(MultipathPolicy::DisjointPhysicalDuplication), DualRouteMode::Always);
  EXPECT_EQ(to_text(MultipathPolicy::DisjointPhysicalDuplication), "disjoint_physical_duplication");
}

}  // namespace
}  // namespace tervik::domain
