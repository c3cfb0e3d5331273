#include "intercept/windivert/flow_correlator.hpp"

#include <gtest/gtest.h>

#include "intercept/windivert/windivert_test_support.hpp"

namespace tervik::intercept {
namespace {

using namespace std::chrono_literals;
using testing::FakeRouter;
using testing::outbound_packet;
using testing::SinkLog;

constexpr std::uint32_t kGame = 100, kOther = 200, kOwn = 1;
constexpr std::uint32_t kServer = 0x5DB8D822;  // 93.184.216.34
constexpr std::int64_t kFreq = 10'000'000;

class CorrelatorTest : public ::testing::Test {
 protected:
  CorrelatorTest()
      : log(std::make_shared<SinkLog>()),
        router(std::make_shared<FakeRouter>(log, std::vector<std::uint32_t>{kGame}, std::vector<std::uint16_t>{3074})),
        stats(std::make_shared<DatapathShared>(MonoTime{})),
        replies(std::make_shared<ReplyChannel>(64)),
        c(stats, kFreq, CorrelatorContext{router, kOwn}, replies) {}

  DivertAddress packet_addr(std::int64_t ts) {
    DivertAddress a;
    a.timestamp = ts;
    a.flags = platform::kAddrOutbound;
    a.if_idx = 7;
    a.sub_if_idx = 3;
    return a;
  }
  void bind(std::uint32_t pid, std::uint16_t port, std::int64_t ts) {
    DivertAddress ev;
    ev.layer = static_cast<std::uint8_t>(platform::DivertLayer::Socket);
    ev.event = static_cast<std::uint8_t>(platform::DivertEvent::SocketBind);
    ev.process_id = pid;
    ev.local_port = port;
    ev.timestamp = ts;
    c.apply_socket_event(ev, now);
  }
  /// Classifies one datagram of `size` payload bytes and reports what became of it.
  void send(std::uint16_t src_port, std::uint16_t dst_port, std::int64_t q, std::size_t size = 4) {
    const Bytes payload(size, static_cast<std::uint8_t>(src_port));
    const Bytes p = outbound_packet(src_port, kServer, dst_port, payload);
    c.classify(p, packet_addr(q), now, q, true);
  }
  std::size_t resent() const { return c.resend.addresses.size(); }
  GameCounters& game() { return c.processes.at(kGame).stats->counters; }

  std::shared_ptr<SinkLog> log;
  std::shared_ptr<FakeRouter> router;
  std::shared_ptr<DatapathShared> stats;
  std::shared_ptr<ReplyChannel> replies;
  FlowCorrelator c;
  MonoTime now{std::chrono::seconds(1000)};
};

TEST_F(CorrelatorTest, OwnerKnownGameFlowGoesToItsSink) {
  c.arm({}, 1000);
  bind(kGame, 27015, 2000);  // bound after the capture was armed
  send(27015, 27016, 3000);
  send(27015, 27016, 3001);
  ASSERT_EQ(log->routed.size(), 2u);
  EXPECT_EQ(log->opened.size(), 1u);
  EXPECT_EQ(log->noted.size(), 1u);
  EXPECT_EQ(resent(), 0u);  // taken datagrams are not re-sent
  EXPECT_EQ(game().overlay_packets, 2u);
  EXPECT_EQ(game().overlay_bytes, 8u);
  EXPECT_EQ(stats->counters.game_packets, 2u);
  // The reply path of the flow carries the packet's sub-interface index.
  EXPECT_EQ(log->reply_paths.front().context()->sink_value.load(), 3u);
  EXPECT_EQ(log->reply_paths.front().context()->key.if_index, 7u);
}

TEST_F(CorrelatorTest, UnknownPortIsHeldThenReleasedToTheSinkByItsBind) {
  c.arm({}, 1000);
  send(27015, 27016, 2000);
  send(27015, 27016, 2001);
  EXPECT_EQ(c.hold.records.size(), 2u);
  EXPECT_EQ(stats->counters.held_packets, 2u);
  EXPECT_EQ(resent(), 0u);
  bind(kGame, 27015, 2002);  // the bind event arrives a moment later
  c.resend.clear();
  c.reclassify_held_packets(now, 2003);
  EXPECT_TRUE(c.hold.records.empty());
  ASSERT_EQ(log->routed.size(), 2u);
  EXPECT_EQ(stats->counters.held_packets, 2u);  // not counted again
  EXPECT_EQ(stats->counters.packets, 2u);
}

TEST_F(CorrelatorTest, HeldPacketsPassThroughInOrderAfterTheHoldWindow) {
  const std::int64_t window = kFreq / 500;
  send(5000, 9, 10'000, 1);
  send(5000, 9, 10'001, 2);
  send(5001, 9, 10'002, 3);  // a second pending port
  EXPECT_EQ(c.pending_ports.size(), 2u);
  c.resend.clear();
  c.reclassify_held_packets(now, 10'000 + window - 1);  // still inside the window: held again
  EXPECT_EQ(c.hold.records.size(), 3u);
  EXPECT_EQ(resent(), 0u);
  c.reclassify_held_packets(now, 10'002 + window);
  EXPECT_TRUE(c.hold.records.empty());
  ASSERT_EQ(resent(), 3u);
  EXPECT_EQ(c.resend.bytes.size(), 29u + 30u + 31u);  // oldest first, unchanged
  EXPECT_EQ(load_be16(c.resend.bytes.data() + 24), 9);
  EXPECT_EQ(stats->counters.hold_timeouts, 2u);
  // The ports are now known without owner: later packets pass at once.
  c.resend.clear();
  send(5000, 9, 20'000);
  EXPECT_EQ(resent(), 1u);
  EXPECT_TRUE(c.hold.records.empty());
}

TEST_F(CorrelatorTest, HoldLimitsGiveThePortUp) {
  for (std::uint16_t p = 1; p <= kMaxPendingPorts; ++p) send(p, 9, 100);
  EXPECT_EQ(c.pending_ports.size(), kMaxPendingPorts);
  send(40000, 9, 100);  // 257th port: not held
  EXPECT_EQ(resent(), 1u);
  EXPECT_TRUE(c.port_owners.contains(40000));
  EXPECT_TRUE(c.port_owners.at(40000).owners.empty());
  // The hold queue is full (256 packets): the next packet of a pending port gives that port up.
  send(1, 9, 101);
  EXPECT_FALSE(c.pending_ports.contains(1));
  EXPECT_EQ(c.hold_timeouts, 1u);
  EXPECT_EQ(resent(), 2u);
}

TEST_F(CorrelatorTest, NonGamePortIsOffloadedAtItsSixtyFourthPacket) {
  bind(kOther, 6000, 10);
  for (int i = 0; i < 63; ++i) send(6000, 9, 20);
  EXPECT_TRUE(c.offload.empty());
  send(6000, 9, 20);
  EXPECT_TRUE(c.offload.contains(6000));
  EXPECT_EQ(resent(), 64u);
  EXPECT_EQ(stats->counters.foreign_packets, 64u);
  EXPECT_EQ(router->calls, 1);  // one classification; the attach cache answers the rest
  // The service's own port is offloaded at its bind.
  bind(kOwn, 6001, 30);
  EXPECT_TRUE(c.offload.contains(6001));
  // Closing the last owner forgets the port and its offload.
  DivertAddress close;
  close.event = static_cast<std::uint8_t>(platform::DivertEvent::SocketClose);
  close.process_id = kOther;
  close.local_port = 6000;
  c.apply_socket_event(close, now);
  EXPECT_FALSE(c.offload.contains(6000));
  EXPECT_FALSE(c.port_owners.contains(6000));
}

TEST_F(CorrelatorTest, FlowsThatExistedBeforeCaptureStayDirect) {
  bind(kGame, 27015, 500);  // bound before the capture was armed
  c.arm({}, 1000);
  send(27015, 27016, 2000);
  EXPECT_TRUE(log->routed.empty());
  EXPECT_EQ(log->noted.size(), 1u);  // announced all the same
  EXPECT_EQ(resent(), 1u);
  EXPECT_EQ(game().direct_bytes, 4u);
  send(27015, 27016, 3000);
  EXPECT_TRUE(log->routed.empty());
  // A port dropped from the filter and captured again resumes at the new arm time.
  c.arm({27015}, 1500);
  c.arm({}, 2500);
  EXPECT_EQ(c.resume_times.at(27015), 2500);
}

TEST_F(CorrelatorTest, BypassPortAnnouncedButDirect) {
  c.arm({}, 1000);
  bind(kGame, 27015, 2000);
  send(27015, 3074, 3000);
  EXPECT_TRUE(log->routed.empty());
  EXPECT_EQ(log->noted.size(), 1u);
  EXPECT_TRUE(log->opened.empty());
  EXPECT_EQ(resent(), 1u);
  EXPECT_EQ(game().direct_bytes, 4u);
}

TEST_F(CorrelatorTest, SinkThatRefusesItsFirstPacketLeavesTheFlowDirect) {
  c.arm({}, 1000);
  bind(kGame, 27015, 2000);
  log->accept = false;
  send(27015, 27016, 3000);
  EXPECT_EQ(resent(), 1u);
  EXPECT_EQ(log->sinks_alive, 0);
  log->accept = true;
  send(27015, 27016, 3001);
  EXPECT_TRUE(log->routed.empty());  // the sink is never reopened
  EXPECT_EQ(resent(), 2u);
}

TEST_F(CorrelatorTest, ActiveFlowNeverLeaks) {
  c.arm({}, 1000);
  bind(kGame, 27015, 2000);
  send(27015, 27016, 3000);  // active now
  log->accept = false;
  send(27015, 27016, 3001);  // declined while the router keeps the flow: dropped, not re-sent
  EXPECT_EQ(resent(), 0u);
  EXPECT_EQ(game().fixed_egress_drops, 1u);
  // A second process binds the port: the flow loses its sink but stays tunnelled, so it keeps dropping.
  bind(kOther, 27015, 4000);
  EXPECT_EQ(log->sinks_alive, 0);
  send(27015, 27016, 4001);
  EXPECT_EQ(resent(), 0u);
  EXPECT_EQ(game().fixed_egress_drops, 2u);
  // New flows on the ambiguous port pass through without a flow.
  send(27015, 27017, 4002);
  EXPECT_EQ(resent(), 1u);
  EXPECT_EQ(log->opened.size(), 1u);
}

TEST_F(CorrelatorTest, FlowClosedByTheFlowLayerDropsItsSink) {
  c.arm({}, 1000);
  bind(kGame, 27015, 2000);
  send(27015, 27016, 3000);
  ASSERT_EQ(log->sinks_alive, 1);
  DivertAddress est;
  est.event = static_cast<std::uint8_t>(platform::DivertEvent::FlowEstablished);
  est.process_id = kGame;
  est.endpoint_id = 77;
  est.local_addr = 0x0A000002;
  est.local_port = 27015;
  est.remote_addr = kServer;
  est.remote_port = 27016;
  est.timestamp = 2500;
  c.apply_flow_event(est);
  EXPECT_EQ(log->noted.size(), 2u);  // announced again with its endpoint id
  EXPECT_EQ(c.flows.begin()->second.endpoint_id, 77u);
  DivertAddress del = est;
  del.event = static_cast<std::uint8_t>(platform::DivertEvent::FlowDeleted);
  c.apply_flow_event(del);
  EXPECT_EQ(log->sinks_alive, 0);
  EXPECT_TRUE(c.flows.empty());
  EXPECT_EQ(c.flow_counts.at(kGame).flows, 0u);
  EXPECT_TRUE(c.flow_records.empty());
}

TEST_F(CorrelatorTest, MalformedAndForeignPacketsPassThrough) {
  const Bytes tcp = [] {
    Bytes p = outbound_packet(1, kServer, 2, Bytes(4));
    p[9] = 6;
    return p;
  }();
  c.classify(ByteSpan(outbound_packet(1, kServer, 2, {})).first(27), packet_addr(1), now, 1, true);
  c.classify(tcp, packet_addr(1), now, 1, true);
  EXPECT_EQ(resent(), 2u);
  EXPECT_EQ(stats->counters.foreign_packets, 2u);
  EXPECT_TRUE(c.pending_ports.empty());
}

TEST_F(CorrelatorTest, FlowLimitPerProcess) {
  c.arm({}, 1000);
  bind(kGame, 27015, 2000);
  for (std::uint16_t i = 0; i < kMaxFlowsPerProcess; ++i) send(27015, static_cast<std::uint16_t>(10000 + i), 3000);
  EXPECT_EQ(c.flows.size(), kMaxFlowsPerProcess);
  c.resend.clear();
  send(27015, 9, 3001);
  EXPECT_EQ(c.flows.size(), kMaxFlowsPerProcess);
  EXPECT_EQ(resent(), 1u);
  EXPECT_TRUE(c.flow_counts.at(kGame).limited);
}

TEST_F(CorrelatorTest, SnapshotTickAndProcessGone) {
  c.arm({}, 1000);
  bind(kGame, 27015, 5000);
  c.apply_owner_snapshot({{{27015, kOther}, {4000, kOther}, {0, kOther}}, 4000});
  // The live bind is newer than the snapshot: its owner stays; the snapshot adds 4000.
  EXPECT_EQ(c.port_owners.at(27015).owners, std::vector<std::uint32_t>{kGame});
  EXPECT_EQ(c.port_owners.at(4000).owners, std::vector<std::uint32_t>{kOther});
  EXPECT_FALSE(c.port_owners.contains(0));
  c.apply_owner_snapshot({{}, 6000});
  EXPECT_TRUE(c.port_owners.empty());

  bind(kGame, 27015, 7000);
  send(27015, 27016, 8000);
  c.apply_tick(now + 119s + 900ms);
  EXPECT_EQ(c.flows.size(), 1u);
  c.apply_tick(now + 120s);
  EXPECT_TRUE(c.flows.empty());

  c.apply_process_gone(kGame);
  EXPECT_FALSE(c.processes.contains(kGame));
  EXPECT_FALSE(c.attach_cache.contains(kGame));
  EXPECT_TRUE(stats->stats.empty());
  EXPECT_EQ(stats->counters.games, 0u);
}

TEST_F(CorrelatorTest, ResendFlushWithoutAnyReceiverCountsErrors) {
  c.arm({}, 1000);
  bind(kGame, 27015, 2000);
  send(27015, 3074, 3000);  // game, direct
  send(1, 9, 3000);
  c.resend.clear();
  send(27015, 3074, 3001);
  bind(kOther, 6000, 10);
  send(6000, 9, 3002);
  c.flush_resend_batch(false, 0);
  EXPECT_EQ(stats->counters.reinject_errors, 2u);
  EXPECT_EQ(game().reinject_errors, 1u);
}

}  // namespace
}  // namespace tervik::intercept
