// Probe pacing across sessions, with hand-set instants.
#include "engine/send_gate.hpp"

#include <gtest/gtest.h>

namespace tervik::engine {
namespace {

using namespace std::chrono_literals;

TEST(SendGate, OncePerWindowPerKeyAndNothingRightAfterAProbe) {
  const MonoTime t0 = MonoTime{} + 10s;
  SendGate g;
  EXPECT_TRUE(g.try_pass(5, t0));
  EXPECT_FALSE(g.try_pass(5, t0 + kSendGateWindow - 1ns));
  EXPECT_TRUE(g.try_pass(6, t0 + 1ms));
  EXPECT_TRUE(g.try_pass(5, t0 + kSendGateWindow));
  EXPECT_EQ(g.passes[5], 2u);

  g.last_probe = t0 + 1s;
  EXPECT_FALSE(g.try_pass(9, t0 + 1s + kSendGateWindow - 1ns));
  EXPECT_TRUE(g.try_pass(9, t0 + 1s + kSendGateWindow));
  // A probe stamped after the current reading keeps the gate closed.
  g.last_probe = t0 + 5s;
  EXPECT_FALSE(g.try_pass(10, t0 + 4s));
}

}  // namespace
}  // namespace tervik::engine
