#include "bench/per_key_gate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/hand_clock.hpp"

namespace tervik::bench {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(PerKeyGate, PassesOncePerSpacingPerKey) {
  testing::HandClock clock;
  const MonoTime t0 = clock.mono_now();
  auto gates = std::make_shared<PerKeyGates>(&clock);
  auto a = gates->gate_for_interface(7);
  auto a_again = gates->gate_for_interface(7);
  auto b = gates->gate_for_interface(9);
  struct Step {
    nanoseconds at;  // since t0
    intercept::ProbeGate* gate;
    bool passes;
    const char* why;
  };
  const Step steps[] = {
      {nanoseconds{0}, a.get(), true, "first call of a key"},
      {milliseconds(100), a.get(), false, "100 ms later"},
      {milliseconds(100), a_again.get(), false, "another gate of the same key shares its pace"},
      {milliseconds(100), b.get(), true, "another key has its own pace"},
      {kGateSpacing, a.get(), false, "exactly the spacing is not more than it"},
      {kGateSpacing + nanoseconds(1), a.get(), true, "one nanosecond more"},
      {kGateSpacing + milliseconds(100), a.get(), false, "a refusal leaves the recorded pass alone"},
      {kGateSpacing + milliseconds(100) + kGateSpacing + nanoseconds(1), a_again.get(), true,
       "paced from the last pass"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(fmt::format("step {}: {}", i, steps[i].why));
    clock.set(t0 + steps[i].at);
    EXPECT_EQ(steps[i].gate->allow_probe(), steps[i].passes);
  }
}

TEST(PerKeyGate, ACallQuarterOfASecondAfterTheFirstPassesAgain) {
  testing::HandClock clock;
  auto gates = std::make_shared<PerKeyGates>(&clock);
  auto gate = gates->gate_for_interface(1);
  EXPECT_TRUE(gate->allow_probe());
  clock.advance(milliseconds(100));
  EXPECT_FALSE(gate->allow_probe());
  clock.advance(milliseconds(150));
  EXPECT_TRUE(gate->allow_probe());
}

}  // namespace
}  // namespace tervik::bench
