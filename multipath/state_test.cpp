// The two-path state with hand-set instants.
#include "multipath/state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/env.hpp"

namespace tervik::multipath {
namespace {

using namespace std::chrono_literals;

const MonoTime t0 = MonoTime{} + 1000s;

std::array<std::uint8_t, 8> pong(std::uint8_t path, std::uint64_t seq) {
  std::array<std::uint8_t, 8> p{};
  p[0] = path;
  for (int i = 0; i < 7; ++i) p[7 - i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return p;
}

MultipathState with_policy(domain::MultipathPolicy policy) {
  return MultipathState(MultipathConfig{{}, policy});
}

TEST(MultipathState, OwnerSwapsAndResetsPathRecords) {
  MultipathState mp;
  mp.path(0).interface_name = "eth0";
  mp.path(1).interface_name = "wlan0";
  mp.path(1).medium = domain::InterfaceMedium::WiFi;
  mp.path(1).physically_up = false;
  (void)mp.record_probe_ack(0, 20ms, t0);
  mp.path(0).tx_frames = 7;
  mp.path(1).tx_frames = 3;
  mp.set_active_path(1);
  EXPECT_EQ(mp.active_path(), 1);

  mp.swap_path_records();
  EXPECT_EQ(mp.path(0).interface_name, "wlan0");
  EXPECT_EQ(mp.path(0).tx_frames, 3u);
  EXPECT_EQ(mp.path(0).path_id, 0);
  EXPECT_EQ(mp.path(1).interface_name, "eth0");
  EXPECT_EQ(mp.path(1).tx_frames, 7u);
  EXPECT_TRUE(mp.path(1).srtt.has_value());
  EXPECT_EQ(mp.path(1).path_id, 1);

  mp.reset_path_record(1);
  EXPECT_EQ(mp.path(1).interface_name, "eth0") << "interface kept";
  EXPECT_EQ(mp.path(1).tx_frames, 0u);
  EXPECT_FALSE(mp.path(1).srtt.has_value());
  EXPECT_TRUE(mp.path(1).rtt_window.empty());
  EXPECT_EQ(mp.path(1).state, domain::PathState::Unknown);
  mp.reset_path_record(0);
  EXPECT_EQ(mp.path(0).medium, domain::InterfaceMedium::WiFi) << "medium kept";
  EXPECT_FALSE(mp.path(0).physically_up) << "physical state kept";
  mp.set_active_path(2);
  EXPECT_EQ(mp.active_path(), 1) << "an index above 1 is ignored";
  mp.set_policy(domain::MultipathPolicy::HotStandbyZeroRtt);
  EXPECT_EQ(mp.config().policy, domain::MultipathPolicy::HotStandbyZeroRtt);
  EXPECT_EQ(mp.path(0).medium, domain::InterfaceMedium::WiFi) << "a policy change keeps the records";
}

TEST(MultipathState, FirstSampleOnTheOtherPathMakesItActiveWithoutFailover) {
  MultipathState mp;
  mp.register_probe(1, 0, 50, t0);
  const auto change = mp.record_path_rtt(pong(1, 0), t0 + 30ms);
  EXPECT_TRUE(change.sampled);
  ASSERT_TRUE(change.active.has_value());
  EXPECT_EQ(change.active->from, 0);
  EXPECT_EQ(change.active->to, 1);
  EXPECT_FALSE(change.active->failover);
  EXPECT_EQ(mp.path(1).srtt, Duration(30ms));
  EXPECT_EQ(mp.path(1).rttvar, Duration(15ms));
  EXPECT_EQ(mp.path(1).state, domain::PathState::Up);
  EXPECT_EQ(mp.failovers(), 0u);
}

TEST(MultipathState, HysteresisKeepsTheActivePathUnlessTheOtherIsFiveMillisecondsBetter) {
  struct Case {
    Duration other;
    bool moves;
  };
  for (const Case c : {Case{36ms, false}, Case{34ms, true}}) {
    SCOPED_TRACE(fmt::format("other {} ns", c.other.count()));
    MultipathState mp;
    // srtt = r, rttvar = r/2 after one sample: cost = 3 r. Choose r so that cost is the wanted one.
    (void)mp.record_probe_ack(0, Duration(40ms) / 3, t0);
    const auto change = mp.record_probe_ack(1, c.other / 3, t0);
    EXPECT_EQ(change.active.has_value(), c.moves);
    EXPECT_EQ(mp.active_path(), c.moves ? 1 : 0);
  }
}

TEST(MultipathState, TwoExpiredProbesMarkDownAndALateAnswerBringsItBack) {
  MultipathState mp;
  mp.register_probe(0, 7, 50, t0);
  mp.register_probe(0, 8, 50, t0 + 10ms);
  (void)mp.tick_multipath(t0 + 1s + 10ms);  // both at least 1 s old (no srtt yet)
  EXPECT_EQ(mp.path(0).state, domain::PathState::Down);
  EXPECT_EQ(mp.path(0).probes_lost, 2u);
  EXPECT_EQ(mp.path(0).consecutive_losses, 2u);
  const auto outcomes = mp.path(0).outcomes.size();
  const auto change = mp.record_path_rtt(pong(0, 7), t0 + 1500ms);
  EXPECT_FALSE(change.sampled);
  EXPECT_EQ(mp.path(0).state, domain::PathState::Up);
  EXPECT_EQ(mp.path(0).srtt, Duration(1500ms));
  EXPECT_EQ(mp.path(0).outcomes.size(), outcomes);  // no outcome for a late answer
  EXPECT_EQ(mp.path(0).probes_acked, 0u);
}

TEST(MultipathState, DrainingNoticeForTheActivePath) {
  {
    MultipathState mp;
    (void)mp.set_path_up(1, false);  // other path down: notice ignored
    const auto change = mp.mark_path_draining(0);
    EXPECT_FALSE(change.active.has_value());
    EXPECT_NE(mp.path(0).state, domain::PathState::Draining);
  }
  {
    MultipathState mp;
    const auto change = mp.mark_path_draining(0);
    ASSERT_TRUE(change.active.has_value());
    EXPECT_TRUE(change.active->failover);
    EXPECT_EQ(mp.active_path(), 1);
    EXPECT_EQ(mp.failovers(), 1u);
    EXPECT_EQ(mp.path(0).state, domain::PathState::Draining);
    // A draining path ignores answers.
    EXPECT_FALSE(mp.record_path_rtt(pong(0, 0), t0).sampled);
  }
  MultipathState mp;
  EXPECT_FALSE(mp.mark_path_draining(2).active.has_value());
}

TEST(MultipathState, DuplicateFlagPerPolicy) {
  EXPECT_FALSE(decision_duplicate(with_policy(domain::MultipathPolicy::HotStandbyZeroRtt).redundancy_active()));
  auto llf = with_policy(domain::MultipathPolicy::LowestLatencyFirst);
  EXPECT_TRUE(decision_duplicate(llf.redundancy_active()));
  EXPECT_EQ(llf.redundancy_active(), (std::uint64_t{0} << 32) | (std::uint64_t{1} << 16) | 1);
  (void)llf.set_path_up(1, false);
  EXPECT_FALSE(decision_duplicate(llf.redundancy_active()));

  struct Case {
    domain::InterfaceMedium m0, m1;
    const char* n0;
    const char* n1;
    bool dup;
  };
  const Case cases[] = {
      {domain::InterfaceMedium::Ethernet, domain::InterfaceMedium::WiFi, "eth0", "wlan0", true},
      {domain::InterfaceMedium::Ethernet, domain::InterfaceMedium::Ethernet, "eth0", "eth0", false},
      {domain::InterfaceMedium::Other, domain::InterfaceMedium::Other, "a", "b", true},
      {domain::InterfaceMedium::Other, domain::InterfaceMedium::Other, "", "b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.n0, c.n1));
    auto mp = with_policy(domain::MultipathPolicy::DisjointPhysicalDuplication);
    mp.path(0).medium = c.m0;
    mp.path(1).medium = c.m1;
    mp.path(0).interface_name = c.n0;
    mp.path(1).interface_name = c.n1;
    EXPECT_EQ(decision_duplicate(mp.redundancy_active()), c.dup);
  }
}

TEST(MultipathState, CorrelatedLossInhibitsAndTheHoldDoublesWhenItReturnsSoon) {
  auto mp = with_policy(domain::MultipathPolicy::LowestLatencyFirst);
  MonoTime now = t0;
  // Ten rounds on both paths: rounds 0 and 1 lost on both, the rest answered.
  for (std::uint64_t seq = 0; seq < 10; ++seq) {
    mp.register_joint_round(seq, now);
    mp.register_probe(0, seq, 50, now);
    mp.register_probe(1, seq, 50, now);
    if (seq < 2) {
      now += 1s;  // both time out (no srtt yet: 1 s)
      (void)mp.tick_multipath(now);
    } else {
      now += 10ms;
      (void)mp.record_path_rtt(pong(0, seq), now);
      (void)mp.record_path_rtt(pong(1, seq), now);
    }
  }
  EXPECT_EQ(mp.mode(), domain::MultipathMode::Inhibited);
  EXPECT_EQ(mp.inhibit_reason(), InhibitCause::CorrelatedLoss);
  const auto snap = mp.summarize_outcome_window();
  EXPECT_DOUBLE_EQ(snap.joint_loss_rate, 0.2);
  EXPECT_DOUBLE_EQ(snap.loss_correlation, 1.0);
  ASSERT_TRUE(snap.inhibit_reason.has_value());
  EXPECT_FALSE(decision_duplicate(mp.redundancy_active()));
  EXPECT_EQ(mp.inhibit_hold_now(), Duration(5s));
}

TEST(MultipathState, SnapshotOmitsRoundTripsBeforeTheFirstSample) {
  MultipathState mp;
  const auto snap = mp.summarize_outcome_window();
  ASSERT_EQ(snap.paths.size(), 2u);
  EXPECT_FALSE(snap.paths[0].srtt_ms.has_value());
  EXPECT_FALSE(snap.paths[0].min_rtt_ms.has_value());
  EXPECT_FALSE(snap.inhibit_reason.has_value());
  EXPECT_EQ(snap.paths[1].path_id, 1);
}

}  // namespace
}  // namespace tervik::multipath
