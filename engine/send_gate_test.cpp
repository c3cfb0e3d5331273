// Probe pacing across sessions, with hand-set instants.
#include "engine/send_gate.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <atomic>

#include "engine/engine.hpp"
#include "intercept/interception_backend.hpp"
#include "testing/hand_clock.hpp"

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

using testing::HandClock;

TEST(EngineSendGate, PacesByTheEnginesClockAlone) {
  // The session loops stamp their probes with the engine's clock; the engine's own passes read the same one.
  boost::asio::io_context io;
  auto keypair = crypto::generate_static_keypair();
  ASSERT_TRUE(keypair);
  auto engine = Engine::new_engine(io.get_executor(), EngineConfig{.client_keypair = std::move(*keypair)},
                                   intercept::new_windivert_backend(1, 120'000ms), {});
  HandClock clock(10s);
  engine->set_clock_for_test(&clock);
  struct Step {
    std::chrono::nanoseconds advance;
    bool probe;  // a loop's probe, stamped now
    std::uint32_t key;
    bool passes;
    const char* why;
  };
  const Step steps[] = {
      {0ns, false, 5, true, "first pass of a key"},
      {kSendGateWindow - 1ns, false, 5, false, "the same key within its window"},
      {1ns, false, 5, true, "the same key a whole window later"},
      {0ns, true, 6, false, "another key right after a probe"},
      {kSendGateWindow - 1ns, false, 6, false, "still within the probe's window"},
      {1ns, false, 6, true, "a whole window after the probe"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << ": " << s.why);
    clock.advance(s.advance);
    if (s.probe) {
      std::lock_guard lock(engine->send_gate()->mutex);
      engine->send_gate()->last_probe = clock.mono_now();
    }
    EXPECT_EQ(engine->gate_try_pass(s.key), s.passes);
  }
}

}  // namespace
}  // namespace tervik::engine
