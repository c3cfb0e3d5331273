// Jitter, transport label and the counters snapshot of a session.
#include "engine/session_stats.hpp"

#include <gtest/gtest.h>

namespace tervik::engine {
namespace {

using namespace std::chrono_literals;

TEST(SessionStats, JitterFollowsTheIntervalDifferencesWithAGainOfOneSixteenth) {
  const MonoTime t0 = MonoTime{} + 5s;
  JitterEstimate e;
  update_jitter(e, t0);
  EXPECT_EQ(e.samples, 0u);
  update_jitter(e, t0 + 20ms);
  update_jitter(e, t0 + 40ms);
  EXPECT_EQ(e.samples, 2u);
  EXPECT_DOUBLE_EQ(e.jitter_us, 0.0);
  update_jitter(e, t0 + 70ms);
  EXPECT_EQ(e.samples, 3u);
  EXPECT_EQ(e.previous_interval_us, 30'000);
  EXPECT_DOUBLE_EQ(e.jitter_us, 625.0);
  // A clock reading earlier than the last arrival counts as an interval of 0.
  update_jitter(e, t0 + 60ms);
  EXPECT_EQ(e.previous_interval_us, 0);
}

TEST(SessionStats, SnapshotCarriesCountersAndTheMultipathStateOnlyWhenPresent) {
  SessionStats without;
  bump(without.tx_packets, 3);
  bump(without.delivery_dropped);
  const auto a = without.snapshot_session_counters();
  EXPECT_EQ(a.tx_packets, 3u);
  EXPECT_EQ(a.delivery_dropped, 1u);
  EXPECT_FALSE(a.multipath.has_value());

  SessionStats with{MultipathState{}};
  const auto b = with.snapshot_session_counters();
  ASSERT_TRUE(b.multipath.has_value());
  EXPECT_EQ(b.multipath->paths.size(), 2u);
}

TEST(SessionStats, TransportLabelIsReplacedWhole) {
  SessionStats s;
  EXPECT_EQ(s.transport_label(), "udp");
  s.set_transport_label("websocket_tls");
  EXPECT_EQ(s.transport_label(), "websocket_tls");
}

}  // namespace
}  // namespace tervik::engine
