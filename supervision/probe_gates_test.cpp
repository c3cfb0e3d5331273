#include "supervision/probe_gates.hpp"

#include <gtest/gtest.h>

#include "testing/hand_clock.hpp"

namespace tervik::supervision {
namespace {

using namespace std::chrono_literals;

TEST(InterfaceProbeGates, OneProbePerSpacingPerInterface) {
  tervik::testing::HandClock clock;
  InterfaceProbeGates gates(&clock);
  const auto prewarm = gates.gate_for_interface(3);
  const auto game = gates.gate_for_interface(3);  // another prober on the same interface
  const auto other = gates.gate_for_interface(7);

  EXPECT_TRUE(prewarm->allow_probe()) << "the first probe goes, with no process behind it";
  EXPECT_FALSE(game->allow_probe()) << "the interface's pace is shared";
  EXPECT_TRUE(other->allow_probe()) << "another interface keeps its own pace";
  clock.advance(221ms);
  EXPECT_FALSE(prewarm->allow_probe());
  clock.advance(1ms);
  EXPECT_TRUE(game->allow_probe());
  EXPECT_FALSE(prewarm->allow_probe());
}

}  // namespace
}  // namespace tervik::supervision
