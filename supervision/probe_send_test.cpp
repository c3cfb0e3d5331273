#include "supervision/probe_send.hpp"

#include <gtest/gtest.h>

#include "supervision/router_test_support.hpp"

namespace tervik::supervision {
namespace {

using namespace std::chrono_literals;
using test::mem_link;
using test::MemLink;
using testing::HandClock;

constexpr std::uint32_t kPrimary = 10, kSecondary = 20, kExplore = 40;
constexpr std::uint32_t kTag = 0x5eed;

struct Session {
  HandClock clock;
  MemLink primary = mem_link(clock, kRolePrimary);
  MemLink secondary = mem_link(clock, kRoleSecondary);
  MemLink explore = mem_link(clock, kRoleStandby);
  quic::OutstandingProbes router_probes;
  quic::OutstandingProbes explore_probes;
  ProbeSchedule schedule{500ms, true, kTag};
  ProbeLedger ledger;
  PathWindows windows;
  MonoTime round_start = clock.mono_now();

  Session() {
    windows.primary = MeasuredPath{.path_id = kPrimary, .interface_label = "eth0"};
    windows.admitted.push_back(MeasuredPath{.path_id = kSecondary, .role = kRoleSecondary, .interface_label = "eth0"});
    windows.explore = MeasuredPath{.path_id = kExplore, .role = kRoleStandby, .interface_label = "eth0"};
  }
  ProbePath path(std::uint32_t id) {
    if (id == kExplore) return {explore.link.get(), &explore_probes, kExplore, true};
    return {id == kPrimary ? primary.link.get() : secondary.link.get(), &router_probes, id, false};
  }
  bool send(std::uint32_t id, bool measurement, std::uint16_t target = 0) {
    return send_scheduled_probe(schedule, ledger, windows, path(id), measurement, target, round_start,
                                clock.mono_now());
  }
};

quic::Probe only_probe(const MemLink& l) {
  const auto sent = l.sent();
  EXPECT_EQ(sent.size(), 1u);
  return sent.empty() ? quic::Probe{} : std::get<quic::Probe>(sent.back());
}

TEST(ProbeSend, AProbeGoesOutAndItsAnswerIsBookedWhereItBelongs) {
  Session s;
  ASSERT_TRUE(s.send(kPrimary, false, 7));
  EXPECT_EQ(only_probe(s.primary), (quic::Probe{kTag, 1, 0, 0})) << "a liveness probe asks for no measurement";
  ASSERT_TRUE(s.send(kSecondary, true, 3));
  EXPECT_EQ(only_probe(s.secondary), (quic::Probe{kTag, 2, 1, 3}));
  EXPECT_EQ(s.ledger.size(), 2u);
  EXPECT_EQ(s.router_probes.size(), 2u);

  // The relay's answer to the measurement, matched as the path task does, lands in the secondary's round.
  s.clock.advance(25ms);
  quic::SessionDatagram reply = quic::ProbeReply{kTag, 2, 0, 40, 9000};
  const auto result = quic::match_probe_reply(s.router_probes, reply, s.clock.mono_now());
  ASSERT_TRUE(result);
  RelayEwmaTable memory;
  const auto b = record_measurement(s.ledger, s.windows, memory, *result, s.round_start, s.clock.mono_now(), 1);
  EXPECT_TRUE(b.known);
  EXPECT_EQ(
      s.windows.admitted[0].window.round,
      (std::vector{routing::ProbeSample{.offset_ms = 25, .rtt_us = 25'000, .status = routing::SampleStatus::ok}}));
  EXPECT_EQ(s.windows.admitted[0].window.decomposition.size(), 1u);
  EXPECT_EQ(s.ledger.size(), 1u);
}

TEST(ProbeSend, ARefusedOrFailedSendIsAnUnavailableResponder) {
  Session s;
  s.clock.advance(40ms);
  s.primary.conn->buffer_space = 0;
  EXPECT_FALSE(s.send(kPrimary, false));
  s.secondary.conn->send_error = quic::QuicError::of("connection lost");
  EXPECT_FALSE(s.send(kSecondary, true, 1));
  s.explore.conn->buffer_space = 0;
  EXPECT_FALSE(s.send(kExplore, true, 1));

  const routing::ProbeSample unavailable{.offset_ms = 40, .status = routing::SampleStatus::responder_unavailable};
  EXPECT_EQ(s.windows.primary.window.recent, std::vector{unavailable});
  EXPECT_EQ(s.windows.admitted[0].window.round, std::vector{unavailable});
  EXPECT_EQ(s.windows.explore->window.round, std::vector{unavailable});
  EXPECT_EQ(s.ledger.size(), 0u);
  EXPECT_EQ(s.router_probes.size(), 0u);
  // The sequence numbers were used all the same.
  EXPECT_EQ(s.schedule.next_probe_key().sequence, 4u);
}

TEST(ProbeSend, ProbesUnansweredForMoreThanOneAndAHalfSecondsAreLost) {
  Session s;
  ASSERT_TRUE(s.send(kPrimary, false));
  ASSERT_TRUE(s.send(kSecondary, false));
  ASSERT_TRUE(s.send(kPrimary, true));
  ASSERT_TRUE(s.send(kExplore, false));
  quic::OutstandingProbes* tables[] = {&s.router_probes, &s.explore_probes};

  s.clock.advance(1500ms);
  EXPECT_TRUE(expire_probes(tables, s.ledger, s.windows, s.round_start, s.clock.mono_now(), true).empty())
      << "exactly 1.5 s is not yet lost";
  EXPECT_EQ(s.ledger.size(), 4u);

  s.clock.advance(1ns);
  const auto notes = expire_probes(tables, s.ledger, s.windows, s.round_start, s.clock.mono_now(), true);
  std::vector<MultipathNote> sorted = notes;
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.path_index < b.path_index; });
  EXPECT_EQ(sorted, (std::vector<MultipathNote>{{0, {}}, {1, {}}}));
  const routing::ProbeSample lost{.offset_ms = 1500, .status = routing::SampleStatus::timeout};
  EXPECT_EQ(s.windows.primary.window.recent, std::vector{lost});
  EXPECT_EQ(s.windows.primary.window.round, std::vector{lost});
  EXPECT_EQ(s.windows.admitted[0].window.recent, std::vector{lost});
  EXPECT_EQ(s.windows.explore->window.recent, std::vector{lost});
  EXPECT_EQ(s.ledger.size(), 0u);
  EXPECT_EQ(s.router_probes.size() + s.explore_probes.size(), 0u);
}

TEST(ProbeSend, SlowModeOnlyForgetsExpiredProbes) {
  Session s;
  ASSERT_TRUE(s.send(kPrimary, false));
  ASSERT_TRUE(s.send(kSecondary, false));
  s.clock.advance(2s);
  quic::OutstandingProbes* tables[] = {&s.router_probes};
  EXPECT_TRUE(expire_probes(tables, s.ledger, s.windows, s.round_start, s.clock.mono_now(), false).empty());
  EXPECT_EQ(s.ledger.size(), 0u);
  EXPECT_EQ(s.router_probes.size(), 0u);
  EXPECT_TRUE(s.windows.primary.window.recent.empty());
  EXPECT_TRUE(s.windows.admitted[0].window.recent.empty());
}

TEST(ProbeSend, ARetiredExploreRelaysProbesAreForgottenAndTheOthersKept) {
  Session s;
  ASSERT_TRUE(s.send(kPrimary, true, 1));
  ASSERT_TRUE(s.send(kExplore, true, 1));
  ASSERT_EQ(s.ledger.size(), 2u);

  s.ledger.forget_explore();
  EXPECT_EQ(s.ledger.size(), 1u);
  // A late answer of the retired relay is no longer known; the primary's still is.
  s.clock.advance(20ms);
  RelayEwmaTable memory;
  const auto book = [&](quic::OutstandingProbes& table, std::uint32_t sequence) {
    quic::SessionDatagram reply = quic::ProbeReply{kTag, sequence, 0, 0, 0};
    const auto result = quic::match_probe_reply(table, reply, s.clock.mono_now());
    EXPECT_TRUE(result);
    return result ? record_measurement(s.ledger, s.windows, memory, *result, s.round_start, s.clock.mono_now(), 1)
                  : MeasurementBooking{};
  };
  EXPECT_FALSE(book(s.explore_probes, 2).known);
  EXPECT_TRUE(s.windows.explore->window.round.empty());
  EXPECT_TRUE(book(s.router_probes, 1).known);
  EXPECT_EQ(s.windows.primary.window.round.size(), 1u);
  EXPECT_EQ(s.ledger.size(), 0u);
}

}  // namespace
}  // namespace tervik::supervision
