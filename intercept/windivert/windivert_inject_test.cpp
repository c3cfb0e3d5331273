#include "intercept/windivert/windivert_inject.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/log.hpp"
#include "intercept/ipv4_udp.hpp"
#include "intercept/log_target.hpp"
#include "intercept/windivert/windivert_datapath.hpp"
#include "intercept/windivert/windivert_test_support.hpp"

namespace tervik::intercept {
namespace {

using platform::SimDivertEngine;

class InjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_shared<SimDivertEngine>();
    SimDivertEngine::install(engine);
    shared = std::make_shared<DatapathShared>(MonoTime{});
    channel = std::make_shared<ReplyChannel>(kReplyChannelCapacity);
    game = std::make_shared<GameStats>(100, MonoTime{});
    counters = std::shared_ptr<GameCounters>(game, &game->counters);
  }
  std::shared_ptr<FlowContext> flow(Ipv4Bytes dst, bool loopback) {
    return std::make_shared<FlowContext>(counters, FlowKey{7, {10, 0, 0, 2}, 50000, dst, 27015}, 3, loopback);
  }
  void run_queued() {
    auto handle = open_network_handle("false", 10, platform::kDivertFlagSendOnly);
    ASSERT_TRUE(handle);
    (void)channel->try_send_with([](InjectCommand& c) { c.tag = InjectCommand::Tag::Stop; });
    std::thread t([&, h = std::move(*handle)]() mutable { windivert_inject_loop(std::move(h), channel, shared); });
    t.join();
  }
  std::shared_ptr<SimDivertEngine> engine;
  std::shared_ptr<DatapathShared> shared;
  std::shared_ptr<ReplyChannel> channel;
  std::shared_ptr<GameStats> game;
  std::shared_ptr<GameCounters> counters;
};

TEST_F(InjectTest, SixtyFiveQueuedRepliesGoOutAsSixtyFourAndOne) {
  ReplyPath path(channel, flow({203, 0, 113, 9}, false));
  const std::uint8_t payload[3] = {1, 2, 3};
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(path.inject_reply(payload));
  run_queued();
  EXPECT_EQ(engine->counters().send_ex_calls, 2u);
  EXPECT_EQ(game->counters.replies_injected, 65u);
  EXPECT_EQ(game->counters.reply_batches, 2u);
  const auto in = engine->take_delivered();
  ASSERT_EQ(in.size(), 65u);
  const auto p = parse_ipv4_udp(in[0].bytes, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->endpoints.src_addr, (Ipv4Bytes{203, 0, 113, 9}));
  EXPECT_EQ(p->endpoints.src_port, 27015);
  EXPECT_EQ(p->endpoints.dst_port, 50000);
  EXPECT_EQ(in[0].addr.if_idx, 7u);
  EXPECT_EQ(in[0].addr.sub_if_idx, 3u);
  EXPECT_EQ(in[0].addr.flags & platform::kAddrOutbound, 0);
  EXPECT_EQ(engine->counters().bad_checksums, 0u);
}

TEST_F(InjectTest, DirectAndLoopbackFlags) {
  ReplyPath direct(channel, flow({203, 0, 113, 9}, false));
  ReplyPath loop(channel, flow({127, 0, 0, 1}, true));
  const std::uint8_t payload[1] = {9};
  ASSERT_TRUE(direct.inject_direct(payload));
  ASSERT_TRUE(loop.inject_reply(payload));
  run_queued();
  const auto out = engine->take_network();
  ASSERT_EQ(out.size(), 2u);  // both leave as outbound packets
  const auto d = parse_ipv4_udp(out[0].bytes, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->endpoints.src_addr, (Ipv4Bytes{10, 0, 0, 2}));
  EXPECT_EQ(d->endpoints.src_port, 50000);
  EXPECT_EQ(d->endpoints.dst_port, 27015);
  EXPECT_EQ(out[0].addr.flags & platform::kAddrLoopback, 0);
  EXPECT_NE(out[1].addr.flags & platform::kAddrOutbound, 0);
  EXPECT_NE(out[1].addr.flags & platform::kAddrLoopback, 0);
  EXPECT_EQ(game->counters.reply_batches, 1u);
}

TEST_F(InjectTest, FailedBatchIsCountedNotRetried) {
  ReplyPath path(channel, flow({203, 0, 113, 9}, false));
  const std::uint8_t payload[2] = {1, 2};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(path.inject_reply(payload));
  engine->fail_sends(platform::win32::kHostUnreachable);
  run_queued();
  EXPECT_EQ(shared->counters.reinject_errors, 5u);
  EXPECT_EQ(game->counters.reply_inject_errors, 5u);
  EXPECT_EQ(game->counters.replies_injected, 0u);
  EXPECT_EQ(engine->delivered_count(), 0u);
}

TEST_F(InjectTest, FailedBatchIsLoggedUnderTheInterceptTargetOnlyWhenDebugIsOn) {
  ReplyPath path(channel, flow({203, 0, 113, 9}, false));
  const std::uint8_t payload[2] = {1, 2};
  log::CaptureSink sink;
  ASSERT_TRUE(path.inject_reply(payload));
  engine->fail_sends(platform::win32::kHostUnreachable);
  run_queued();
  EXPECT_FALSE(sink.find("reply injection failed"));  // the default filter is info

  log::set_filter(*log::Filter::parse(fmt::format("info,{}=debug", kLogTarget)));
  ASSERT_TRUE(path.inject_reply(payload));
  engine->fail_sends(platform::win32::kHostUnreachable);
  run_queued();
  log::set_filter(log::Filter());
  const auto event = sink.find("reply injection failed");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->target, "tervik_svc::intercept");
  EXPECT_EQ(event->field("error"), "Host unreachable");
}

// The batch walk of the receive loop: records and bytes that disagree.
class BatchWalkTest : public InjectTest {
 protected:
  void SetUp() override {
    InjectTest::SetUp();
    auto s = OverlappedReceiver::create(*open_socket_handle("udp", 12), kRecvBatchRecords, 0);
    auto f = OverlappedReceiver::create(*open_flow_handle("udp", 11, 0), kRecvBatchRecords, 0);
    auto n = OverlappedReceiver::create(*open_network_handle("udp", 10, 0), kRecvBatchRecords, kNetworkRecvBytes);
    auto wake = std::make_shared<const platform::Event>(*platform::Event::create());
    FlowCorrelator c(shared, 10'000'000, CorrelatorContext{}, channel);
    loop = std::make_unique<DatapathLoop>(std::move(c), std::move(*s), std::move(*f),
                                          std::make_shared<CommandChannel>(), wake, *create_waitable_timer());
    loop->correlator.current.emplace(NetworkReceiver{{}, 0, std::move(*n)});
    // Known ports without owner: their packets pass straight through.
    for (std::uint16_t p : {1, 2, 3}) loop->correlator.port_owners[p] = PortOwnerEntry{p, std::nullopt, {}, 0};
  }
  std::size_t fill(std::initializer_list<Bytes> packets, std::size_t records, std::size_t stray) {
    auto& b = loop->correlator.current->receiver.buffers();
    std::size_t off = 0;
    for (const auto& p : packets) {
      std::copy(p.begin(), p.end(), b.packet.get() + off);
      off += p.size();
    }
    off += stray;
    for (std::size_t i = 0; i < records; ++i) {
      b.addresses[i] = DivertAddress{};
      b.addresses[i].flags = platform::kAddrOutbound;
    }
    return off;
  }
  std::unique_ptr<DatapathLoop> loop;
};

TEST_F(BatchWalkTest, MissingBytesAbandonTheTail) {
  const auto a = testing::outbound_packet(1, 0x5DB8D822, 9, Bytes(4)), b = testing::outbound_packet(2, 0x5DB8D822, 9, Bytes(4));
  const std::size_t bytes = fill({a, b}, 3, 10);
  ASSERT_TRUE(loop->process_batch(0, 3, bytes));
  EXPECT_EQ(shared->counters.packets, 2u);
  EXPECT_EQ(shared->counters.reinject_errors, 1u);
  EXPECT_EQ(engine->network_count(), 2u);  // the two walked packets were re-sent on the capture handle
}

TEST_F(BatchWalkTest, SurplusBytesAreIgnored) {
  const auto a = testing::outbound_packet(1, 0x5DB8D822, 9, Bytes(4)), b = testing::outbound_packet(2, 0x5DB8D822, 9, Bytes(4)),
             c = testing::outbound_packet(3, 0x5DB8D822, 9, Bytes(4));
  const std::size_t bytes = fill({a, b, c}, 2, 0);
  ASSERT_TRUE(loop->process_batch(0, 2, bytes));
  EXPECT_EQ(shared->counters.packets, 2u);
  EXPECT_EQ(shared->counters.reinject_errors, 0u);
}

}  // namespace
}  // namespace tervik::intercept
