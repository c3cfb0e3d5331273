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

  SessionStats with{multipath::MultipathState{}};
  const auto b = with.snapshot_session_counters();
  ASSERT_TRUE(b.multipath.has_value());
  EXPECT_EQ(b.multipath->paths.size(), 2u);
}

TEST(SessionStats, PendingPathCountsReachTheReportOnceWhetherOrNotFolded) {
  SessionStats s{multipath::MultipathState{}};
  bump(s.pending_paths[0].tx_frames, 2);
  bump(s.pending_paths[0].tx_bytes, 100);
  bump(s.pending_paths[1].tx_errors);
  bump(s.pending_paths[1].rx_first, 4);
  bump(s.pending_paths[1].rx_duplicates);
  bump(s.pending_logical_bytes, 80);
  auto check = [](const ipc::StatsSnapshot& snap) {
    ASSERT_TRUE(snap.multipath.has_value());
    const auto& p = snap.multipath->paths;
    EXPECT_EQ(p[0].tx_frames, 2u);
    EXPECT_EQ(p[0].tx_bytes, 100u);
    EXPECT_EQ(p[1].tx_errors, 1u);
    EXPECT_EQ(p[1].rx_first, 4u);
    EXPECT_EQ(p[1].rx_duplicates, 1u);
    EXPECT_EQ(p[1].rx_frames, 5u);
  };
  check(s.snapshot_session_counters());  // pending only
  ASSERT_TRUE(s.with_multipath([](multipath::MultipathState& mp) {
    EXPECT_EQ(mp.path(0).tx_frames, 2u) << "folded before the caller looks";
    EXPECT_EQ(mp.wire_bytes, 100u);
    EXPECT_EQ(mp.logical_bytes, 80u);
  }));
  EXPECT_EQ(s.pending_paths[0].tx_frames.load(), 0u);
  check(s.snapshot_session_counters());  // folded only
  bump(s.pending_paths[0].tx_frames);
  EXPECT_EQ(s.snapshot_session_counters().multipath->paths[0].tx_frames, 3u);  // both
}

TEST(SessionStats, TheDecisionReadWithoutTheLockFollowsEveryChangeMadeThroughIt) {
  SessionStats s{multipath::MultipathState{}};  // both paths open, lowest latency first: copies on
  EXPECT_TRUE(multipath::decision_duplicate(s.multipath_decision())) << "published when the record is made";
  EXPECT_EQ(multipath::decision_active(s.multipath_decision()), 0u);

  const struct {
    const char* what;
    void (*change)(multipath::MultipathState&);
  } cases[] = {
      {"policy without copies",
       [](multipath::MultipathState& mp) { mp.set_policy(domain::MultipathPolicy::HotStandbyZeroRtt); }},
      {"active path moved", [](multipath::MultipathState& mp) { mp.set_active_path(1); }},
      {"copies again",
       [](multipath::MultipathState& mp) { mp.set_policy(domain::MultipathPolicy::LowestLatencyFirst); }},
      {"a path down", [](multipath::MultipathState& mp) { (void)mp.set_path_up(0, false); }},
  };
  for (const auto& c : cases) {
    const multipath::MultipathDecision before = s.multipath_decision();
    multipath::MultipathDecision after = 0;
    ASSERT_TRUE(s.with_multipath([&](multipath::MultipathState& mp) {
      c.change(mp);
      after = mp.redundancy_active();
    }));
    EXPECT_NE(after, before) << c.what << ": the case must change the decision";
    EXPECT_EQ(s.multipath_decision(), after) << c.what;
  }
  SessionStats without;
  EXPECT_FALSE(without.with_multipath([](multipath::MultipathState&) { ADD_FAILURE() << "no state to run on"; }));
}

TEST(SessionStats, TransportLabelIsReplacedWhole) {
  SessionStats s;
  EXPECT_EQ(s.transport_label(), "udp");
  s.set_transport_label("websocket_tls");
  EXPECT_EQ(s.transport_label(), "websocket_tls");
}

}  // namespace
}  // namespace tervik::engine
