#include "intercept/windivert/windivert_datapath.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "intercept/capture_filter.hpp"
#include "intercept/ipv4_udp.hpp"
#include "intercept/windivert/windivert_test_support.hpp"
#include "testing/hand_clock.hpp"
#include "testing/wait.hpp"

namespace tervik::intercept {
namespace {

using namespace std::chrono_literals;
using platform::SimDivertEngine;
using testing::FakeRouter;
using testing::SinkLog;

constexpr std::uint32_t kGame = 100, kOther = 200, kOwn = 1;
constexpr std::uint32_t kServer = 0x5DB8D822;

using tervik::testing::eventually;
using tervik::testing::HandClock;

ByteSpan text(const char* s) {
  return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)};
}

class WindivertDatapathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_shared<SimDivertEngine>();
    SimDivertEngine::install(engine);
    log = std::make_shared<SinkLog>();
    router = std::make_shared<FakeRouter>(log, std::vector<std::uint32_t>{kGame});
    options.owner_table = [e = engine](std::uint8_t* b, std::uint32_t* size) { return e->udp_table(b, size); };
    options.owner_interval = 50ms;
  }
  void start() {
    auto dp = start_windivert_datapath(CorrelatorContext{router, kOwn}, CaptureConfig{}, options);
    ASSERT_TRUE(dp) << dp.error().message();
    datapath = std::move(*dp);
    ASSERT_TRUE(eventually([&] { return datapath->stats()->counters.network_handles.load() >= 1; }));
  }
  // The reply path handed to the sink of the first routed flow.
  ReplyPath first_reply_path() {
    std::lock_guard lock(log->mu);
    return log->reply_paths.front();
  }
  std::shared_ptr<SimDivertEngine> engine;
  std::shared_ptr<SinkLog> log;
  std::shared_ptr<FakeRouter> router;
  WindivertDatapathOptions options;
  std::unique_ptr<WindivertDatapath> datapath;
};

TEST_F(WindivertDatapathTest, GamePacketsReachSinksAndRepliesAreInjected) {
  start();
  const auto filters = engine->opened_filters();
  ASSERT_GE(filters.size(), 4u);
  EXPECT_EQ(filters[0], "S:udp and (event == BIND or (event == CLOSE and remotePort == 0))");
  EXPECT_EQ(filters[1], "F:udp and !loopback");
  EXPECT_EQ(filters[2], "N:false");
  EXPECT_EQ(filters[3], "N:" + build_correlator_filter(CaptureConfig{}.excluded_ports, {}, false, false));

  ASSERT_TRUE(engine->bind(kGame, 27015));
  ASSERT_TRUE(engine->bind(kOther, 6000));
  for (int i = 0; i < 10; ++i) engine->send(kGame, 27015, kServer, 27016, text("hello"));
  for (int i = 0; i < 3; ++i) engine->send(kOther, 6000, kServer, 27016, text("other"));
  engine->send(kGame, 27015, kServer, 443, text("excluded port"));
  ASSERT_TRUE(eventually([&] { return log->routed_count.load() == 10; }));
  ASSERT_TRUE(engine->wait_network(4, 10'000));
  auto out = engine->take_network();
  ASSERT_EQ(out.size(), 4u);
  for (const auto& p : out) EXPECT_TRUE(platform::udp_checksum_ok(p.bytes));  // passed through unchanged
  {
    std::lock_guard lock(log->mu);
    EXPECT_EQ(Bytes(log->routed.front().second), Bytes(text("hello").begin(), text("hello").end()));
  }

  ReplyPath path = first_reply_path();
  ASSERT_TRUE(path.inject_reply(text("pong")));
  ASSERT_TRUE(path.inject_direct(text("straight")));
  ASSERT_TRUE(engine->wait_delivered(1, 10'000));
  ASSERT_TRUE(engine->wait_network(1, 10'000));
  const auto delivered = engine->take_delivered();
  const auto sent = engine->take_network();
  ASSERT_EQ(delivered.size(), 1u);
  ASSERT_EQ(sent.size(), 1u);
  const auto reply = parse_ipv4_udp(delivered[0].bytes, 0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(load_be32(reply->endpoints.src_addr.data()), kServer);
  EXPECT_EQ(reply->endpoints.src_port, 27016);
  EXPECT_EQ(load_be32(reply->endpoints.dst_addr.data()), 0x0A000002u);
  EXPECT_EQ(reply->endpoints.dst_port, 27015);
  EXPECT_EQ(delivered[0].addr.if_idx, 7u);
  EXPECT_TRUE(platform::ipv4_header_checksum_ok(delivered[0].bytes));
  EXPECT_TRUE(platform::udp_checksum_ok(delivered[0].bytes));
  const auto direct = parse_ipv4_udp(sent[0].bytes, 0);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->endpoints.src_port, 27015);
  EXPECT_EQ(direct->endpoints.dst_port, 27016);
  EXPECT_NE(sent[0].addr.flags & platform::kAddrOutbound, 0);
  EXPECT_EQ(engine->counters().bad_checksums, 0u);

  const auto& stats = *datapath->stats();
  EXPECT_EQ(stats.counters.game_packets, 10u);  // the excluded port is never captured
  EXPECT_GE(stats.counters.foreign_packets, 3u);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(stats.stats_mutex);
    return stats.stats.contains(kGame) && stats.stats.at(kGame)->counters.replies_injected == 2;
  }));
  EXPECT_TRUE(datapath->notify_process_exit(kGame));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(stats.stats_mutex);
    return !stats.stats.contains(kGame);
  }));

  datapath->stop();
  EXPECT_FALSE(datapath->is_running());
  const auto c = engine->counters();
  EXPECT_EQ(c.open_handles, 0u);
  EXPECT_EQ(c.lost_on_close, 0u);
  EXPECT_EQ(c.calls_on_closed_handles, 0u);
}

// Replies a sink gives while the datapath handles a batch leave from the datapath thread once the batch is done,
// 64 at most per injection, without waking the injection thread; a reply from any other thread still wakes it.
TEST_F(WindivertDatapathTest, RepliesGivenDuringABatchLeaveAfterItInBatchesOf64WakingNoInjectionThread) {
  start();
  const auto& channel = *datapath->inject_channel();
  ASSERT_TRUE(eventually([&] { return channel.sleeping_receivers() == 1; }));
  ASSERT_TRUE(engine->bind(kGame, 27015));
  log->replies_per_packet = 70;
  engine->send(kGame, 27015, kServer, 27016, text("ping"));
  ASSERT_TRUE(engine->wait_delivered(70, 10'000));
  const auto& stats = *datapath->stats();
  auto game = [&] {
    std::lock_guard lock(stats.stats_mutex);
    return stats.stats.at(kGame);
  };
  ASSERT_TRUE(eventually([&] { return game()->counters.replies_injected == 70; }));
  EXPECT_EQ(game()->counters.reply_batches, 2u);
  EXPECT_EQ(channel.receiver_wakes(), 0u);
  const auto delivered = engine->take_delivered();
  ASSERT_EQ(delivered.size(), 70u);
  for (const auto& d : delivered) EXPECT_TRUE(platform::udp_checksum_ok(d.bytes));

  ASSERT_TRUE(eventually([&] { return channel.sleeping_receivers() == 1; }));
  ReplyPath path = first_reply_path();
  ASSERT_TRUE(path.inject_reply(text("late")));
  ASSERT_TRUE(engine->wait_delivered(1, 10'000));
  EXPECT_EQ(channel.receiver_wakes(), 1u);
  EXPECT_TRUE(eventually([&] { return game()->counters.reply_batches == 3; }));
}

TEST_F(WindivertDatapathTest, PacketsOfAnUnknownOwnerAreHeldThenPassedInOrder) {
  start();
  for (std::uint8_t i = 0; i < 5; ++i) {
    const std::uint8_t payload[1] = {i};
    engine->send_raw(testing::outbound_packet(5555, kServer, 9, payload));
  }
  ASSERT_TRUE(engine->wait_network(5, 10'000));
  const auto out = engine->take_network();
  ASSERT_EQ(out.size(), 5u);
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(out[i].bytes[28], i);
  EXPECT_GE(datapath->stats()->counters.held_packets.load(), 1u);
}

TEST_F(WindivertDatapathTest, CaptureHandleSwapLosesNoPacket) {
  start();
  ASSERT_TRUE(engine->bind(kGame, 27015));
  ASSERT_TRUE(engine->bind(kOther, 6000));
  std::size_t other_sent = 0, game_sent = 0;
  // 64 packets of a non-game port offload it; hvz-capture re-arms with a new filter while traffic flows.
  for (int round = 0; round < 400; ++round) {
    engine->send(kOther, 6000, kServer, 27016, text("x"));
    ++other_sent;
    engine->send(kGame, 27015, kServer, 27016, text("g"));
    ++game_sent;
    if (round % 50 == 0) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(eventually([&] { return datapath->stats()->counters.handle_swaps.load() >= 1; }));
  for (int i = 0; i < 50; ++i) {
    engine->send(kOther, 6000, kServer, 27016, text("y"));
    ++other_sent;
  }
  ASSERT_TRUE(eventually([&] { return log->routed_count.load() == game_sent; }));
  datapath->stop();
  EXPECT_EQ(engine->network_count(), other_sent);
  EXPECT_EQ(log->routed_count.load(), game_sent);
  const auto c = engine->counters();
  EXPECT_EQ(c.lost_on_close, 0u);
  EXPECT_EQ(c.dropped_queue_full, 0u);
  EXPECT_EQ(c.open_handles, 0u);
  const auto filters = engine->opened_filters();
  EXPECT_NE(filters.back().find("udp.SrcPort != 6000"), std::string::npos);
  EXPECT_EQ(datapath->stats()->counters.offloaded_ports.load(), 1u);
}

TEST_F(WindivertDatapathTest, StopDrainsEverythingAndJoins) {
  start();
  ASSERT_TRUE(engine->bind(kGame, 27015));
  ASSERT_TRUE(engine->bind(kOther, 6000));
  for (int i = 0; i < 200; ++i) {
    engine->send(kGame, 27015, kServer, 27016, text("g"));
    engine->send(kOther, 6000, kServer, 27016, text("o"));
  }
  engine->send_raw(testing::outbound_packet(5555, kServer, 9, text("held")));
  datapath->stop();
  EXPECT_FALSE(datapath->is_running());
  EXPECT_EQ(log->routed_count.load() + engine->network_count(), 401u);
  const auto c = engine->counters();
  EXPECT_EQ(c.open_handles, 0u);
  EXPECT_EQ(c.lost_on_close, 0u);
  EXPECT_EQ(c.calls_on_closed_handles, 0u);
  EXPECT_EQ(log->sinks_alive, 0);
}

// Replies up to the largest UDP payload are injected; one byte more cannot be a datagram and is counted.
TEST_F(WindivertDatapathTest, RepliesUpToTheLargestUdpPayloadAreInjected) {
  start();
  ASSERT_TRUE(engine->bind(kGame, 27015));
  engine->send(kGame, 27015, kServer, 27016, text("hello"));
  ASSERT_TRUE(eventually([&] { return log->routed_count.load() == 1; }));
  ReplyPath path = first_reply_path();
  const std::size_t sizes[] = {1501, 9000, ipv4_udp_wire::kMaxPayload};
  for (const auto size : sizes) ASSERT_TRUE(path.inject_reply(Bytes(size, static_cast<std::uint8_t>(size))));
  EXPECT_FALSE(path.inject_reply(Bytes(ipv4_udp_wire::kMaxPayload + 1, 0)));
  ASSERT_TRUE(engine->wait_delivered(3, 10'000));
  const auto delivered = engine->take_delivered();
  ASSERT_EQ(delivered.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(sizes[i]);
    const auto reply = parse_ipv4_udp(delivered[i].bytes, 0);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload_length, sizes[i]);
    EXPECT_EQ(delivered[i].bytes[reply->payload_offset], static_cast<std::uint8_t>(sizes[i]));
    EXPECT_TRUE(platform::udp_checksum_ok(delivered[i].bytes));
  }
  const auto& counters = path.context()->counters;
  ASSERT_TRUE(eventually([&] { return counters->replies_injected.load() == 3; }));
  EXPECT_EQ(counters->reply_inject_errors.load(), 1u);
  EXPECT_EQ(counters->reply_queue_full.load(), 0u);
}

// The router cannot decide at once: the game's packets pass through meanwhile (hvz-datapath never waits for
// it), and once the decision arrives the game's next packets reach its sinks.
TEST_F(WindivertDatapathTest, RoutingDecidedLaterTakesOverTheGamesNextPackets) {
  router->defer = true;
  start();
  ASSERT_TRUE(engine->bind(kGame, 27015));
  for (int i = 0; i < 3; ++i) engine->send(kGame, 27015, kServer, 27016, text("early"));
  ASSERT_TRUE(engine->wait_network(3, 10'000));
  EXPECT_EQ(log->routed_count.load(), 0u);

  ASSERT_TRUE(router->decide(kGame));
  ASSERT_TRUE(eventually([&] { return datapath->stats()->counters.games.load() == 1; }));
  for (int i = 0; i < 2; ++i) engine->send(kGame, 27015, kServer, 27016, text("late"));
  ASSERT_TRUE(eventually([&] { return log->routed_count.load() == 2; }));
  EXPECT_EQ(router->calls.load(), 1);  // asked once; the pending answer was never asked again
  EXPECT_EQ(engine->network_count(), 3u);

  datapath->stop();
  EXPECT_FALSE(router->decide(kGame));  // a decision after the stop is refused, not queued for nobody
}

TEST_F(WindivertDatapathTest, StopClosesTheInjectionChannelForLateSinks) {
  start();
  ASSERT_TRUE(engine->bind(kGame, 27015));
  engine->send(kGame, 27015, kServer, 27016, text("hello"));
  ASSERT_TRUE(eventually([&] { return log->routed_count.load() == 1; }));
  ReplyPath path = first_reply_path();
  datapath->stop();
  EXPECT_TRUE(datapath->inject_channel()->is_closed());
  std::size_t queued = 0;
  for (std::size_t i = 0; i < kReplyChannelCapacity + 1; ++i) queued += path.inject_reply(text("late")) ? 1 : 0;
  EXPECT_EQ(queued, 0u);  // refused as closed, not held for an injector that is gone
  EXPECT_EQ(path.context()->counters->reply_queue_full.load(), 0u);
}

TEST_F(WindivertDatapathTest, RefusedFiltersHalveTheOffloadedPorts) {
  engine->refuse_filters_over_src_ports(8);
  auto requests = std::make_shared<CaptureRequestChannel>();
  auto commands = std::make_shared<CommandChannel>();
  auto wake = std::make_shared<const platform::Event>(*platform::Event::create());
  options.owner_table = {};
  options.owner_interval = 10s;
  std::thread t([&] { capture_supervisor(CaptureConfig{}, requests, commands, wake, options); });
  auto next_handle = [&]() -> std::unique_ptr<NetworkReceiver> {
    std::unique_ptr<NetworkReceiver> got;
    eventually([&] {
      while (auto cmd = commands->try_receive()) {
        if (cmd->kind == DatapathCommand::Kind::NetworkHandleReady) {
          got = std::move(cmd->network);
          return true;
        }
      }
      return false;
    });
    return got;
  };
  auto first = next_handle();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->ports.empty());
  std::set<std::uint16_t> hundred;
  for (std::uint16_t p = 1000; p < 1100; ++p) hundred.insert(p);
  requests->send(CaptureRequest{CaptureRequest::Kind::OffloadChanged, hundred});
  auto second = next_handle();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ports, (std::set<std::uint16_t>{1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007}));
  EXPECT_EQ(engine->counters().open_failures, 3u);  // 64, 32 and 16 ports refused
  requests->send(CaptureRequest{CaptureRequest::Kind::HandleFailed, {}});
  auto third = next_handle();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->ports, second->ports);
  EXPECT_EQ(engine->counters().open_failures, 3u);  // the halved limit stays
  requests->send(CaptureRequest{CaptureRequest::Kind::StopCapture, {}});
  t.join();
}

// A port is offloaded and nothing can be armed for it (the retry deadline is set), then the port closes, so
// the wanted set is the armed one again. Once the retry deadline has passed, hvz-capture must go back to
// waiting for requests instead of waking again and again.
TEST_F(WindivertDatapathTest, PassedRetryDeadlineWithNothingToArmDoesNotSpin) {
  HandClock clock;
  std::atomic<std::uint64_t> wakeups{0};
  engine->refuse_filters_over_src_ports(0);
  auto requests = std::make_shared<CaptureRequestChannel>();
  auto commands = std::make_shared<CommandChannel>();
  auto wake = std::make_shared<const platform::Event>(*platform::Event::create());
  options.owner_table = {};
  options.owner_interval = 2h;
  options.retry_interval = 1h;
  options.clock = &clock;
  options.capture_wakeups_for_test = &wakeups;
  std::thread t([&] { capture_supervisor(CaptureConfig{}, requests, commands, wake, options); });
  auto wake_count_reaches = [&](std::uint64_t n) { return eventually([&] { return wakeups.load() >= n; }); };
  ASSERT_TRUE(eventually([&] {
    while (auto cmd = commands->try_receive()) {
      if (cmd->kind == DatapathCommand::Kind::NetworkHandleReady) return true;
    }
    return false;
  }));

  engine->fail_opens(platform::win32::kInvalidParameter, 2);  // the port-less filter is refused as well
  requests->send(CaptureRequest{CaptureRequest::Kind::OffloadChanged, {6000}});
  ASSERT_TRUE(wake_count_reaches(1));
  requests->send(CaptureRequest{CaptureRequest::Kind::OffloadChanged, {}});
  ASSERT_TRUE(wake_count_reaches(2));
  EXPECT_EQ(engine->counters().open_failures, 2u);

  clock.advance(1h + 1s);
  requests->send(CaptureRequest{CaptureRequest::Kind::OffloadChanged, {}});  // wakes it past the retry deadline
  ASSERT_TRUE(wake_count_reaches(3));
  // Nothing is sent now: a waiting thread stays at three wake-ups however long this looks (it waits for its
  // owner deadline an hour away); a spinning one passes this count at once.
  EXPECT_FALSE(eventually([&] { return wakeups.load() > 3; }, 200ms));
  requests->send(CaptureRequest{CaptureRequest::Kind::StopCapture, {}});
  t.join();
  EXPECT_EQ(wakeups.load(), 4u);  // one per request, none on its own
  EXPECT_EQ(engine->counters().open_failures, 2u);
}

// A flow's idleness is measured on the datapath's clock, the one hvz-capture ticks by: with a hand clock the
// eviction follows hand time alone, one second short of the limit and then at it.
TEST_F(WindivertDatapathTest, IdleFlowsAreEvictedByTheClockTheTicksComeFrom) {
  HandClock clock;
  std::atomic<std::uint64_t> wakeups{0};
  options.clock = &clock;
  options.capture_wakeups_for_test = &wakeups;
  start();
  ASSERT_TRUE(engine->bind(kGame, 27015));
  ASSERT_TRUE(engine->bind(kOther, 6000));
  engine->send(kGame, 27015, kServer, 27016, text("hello"));
  ASSERT_TRUE(eventually([&] { return log->routed_count.load() == 1; }));
  const auto& stats = *datapath->stats();
  auto flows = [&]() -> std::uint64_t {
    std::lock_guard lock(stats.stats_mutex);
    const auto it = stats.stats.find(kGame);
    return it == stats.stats.end() ? UINT64_MAX : it->second->counters.flows.load();
  };
  ASSERT_TRUE(eventually([&] { return flows() == 1; }));

  // Hand time never moves by itself, so hvz-capture ticks only after an advance. A wake-up that began after the
  // advance sees it; once the next one has begun, that tick is queued, and a packet sent now leaves only after
  // hvz-datapath has taken the commands queued before it.
  auto tick_after = [&](std::chrono::nanoseconds d) {
    clock.advance(d);
    const auto seen = wakeups.load();
    ASSERT_TRUE(eventually([&] { return wakeups.load() >= seen + 2; }));
    const auto passed = engine->network_count();
    engine->send(kOther, 6000, kServer, 27016, text("after the tick"));
    ASSERT_TRUE(eventually([&] { return engine->network_count() > passed; }));
  };
  struct Step {
    std::chrono::nanoseconds advance;
    std::uint64_t flows;
    const char* why;
  };
  const Step steps[] = {{kIdleFlowEviction - 1s, 1, "idle one second short of the limit: kept"},
                        {1s, 0, "idle for the whole limit: evicted"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    tick_after(step.advance);
    EXPECT_EQ(flows(), step.flows);
  }
}

TEST_F(WindivertDatapathTest, StartFailsWithTheWrapperText) {
  engine->fail_opens(platform::win32::kAccessDenied);
  auto dp = start_windivert_datapath(CorrelatorContext{router, kOwn}, CaptureConfig{}, options);
  ASSERT_FALSE(dp);
  EXPECT_EQ(dp.error().message(), "I/O error: Running without elevated access rights");
  EXPECT_EQ(engine->counters().open_handles, 0u);
}

}  // namespace
}  // namespace tervik::intercept
