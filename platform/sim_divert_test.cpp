#include "platform/sim_divert.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/bytes.hpp"

namespace tervik::platform {
namespace {

TEST(DivertFilterLanguage, EventFiltersOfTheService) {
  struct Row {
    const char* filter;
    DivertLayer layer;
    DivertEvent event;
    std::uint32_t pid;
    std::uint16_t remote_port;
    bool loopback;
    bool match;
  } rows[] = {
      {"udp and (event == BIND or (event == CLOSE and remotePort == 0))", DivertLayer::Socket, DivertEvent::SocketBind,
       9, 0, false, true},
      {"udp and (event == BIND or (event == CLOSE and remotePort == 0))", DivertLayer::Socket, DivertEvent::SocketClose,
       9, 0, false, true},
      {"udp and (event == BIND or (event == CLOSE and remotePort == 0))", DivertLayer::Socket, DivertEvent::SocketClose,
       9, 443, false, false},
      {"udp and (event == BIND or (event == CLOSE and remotePort == 0))", DivertLayer::Socket,
       DivertEvent::SocketConnect, 9, 0, false, false},
      {"udp and !loopback", DivertLayer::Flow, DivertEvent::FlowEstablished, 9, 27015, false, true},
      {"udp and !loopback", DivertLayer::Flow, DivertEvent::FlowEstablished, 9, 27015, true, false},
      {"udp", DivertLayer::Flow, DivertEvent::FlowDeleted, 9, 27015, true, true},
      {"udp and event == BIND and processId != 1234", DivertLayer::Socket, DivertEvent::SocketBind, 1234, 0, false,
       false},
      {"udp and event == BIND and processId != 1234", DivertLayer::Socket, DivertEvent::SocketBind, 1235, 0, false,
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.filter);
    auto f = DivertFilter::compile(r.filter, r.layer);
    ASSERT_TRUE(f) << f.error().reason;
    DivertAddress a;
    a.layer = static_cast<std::uint8_t>(r.layer);
    a.event = static_cast<std::uint8_t>(r.event);
    a.process_id = r.pid;
    a.remote_port = r.remote_port;
    a.protocol = 17;
    a.flags = r.loopback ? kAddrLoopback : 0;
    EXPECT_EQ(f->matches(event_facts(a)), r.match);
  }
}

TEST(DivertFilterLanguage, RefusesTextOutsideTheLanguage) {
  const std::pair<const char*, DivertLayer> bad[] = {
      {"udp and", DivertLayer::Network},
      {"(udp", DivertLayer::Network},
      {"udp.DstPort", DivertLayer::Network},
      {"udp.DstPort == x", DivertLayer::Network},
      {"ip.DstAddr > 1.2.3", DivertLayer::Network},
      {"ip.DstAddr > 1.2.3.256", DivertLayer::Network},
      {"event == BIND", DivertLayer::Network},
      {"udp.SrcPort == 5", DivertLayer::Flow},
      {"event == ESTABLISHED", DivertLayer::Socket},
      {"udp # 5", DivertLayer::Network},
      {"", DivertLayer::Network},
  };
  for (const auto& [text, layer] : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DivertFilter::compile(text, layer));
  }
}

class SimEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_shared<SimDivertEngine>();
    SimDivertEngine::install(engine);
  }
  std::shared_ptr<SimDivertEngine> engine;
};

TEST_F(SimEngineTest, PriorityDivertAndReinjection) {
  DivertRawHandle high = divert_open("udp", DivertLayer::Network, 20, 0);
  DivertRawHandle low = divert_open("udp", DivertLayer::Network, 10, 0);
  ASSERT_TRUE(high && low);
  const std::uint8_t payload[3] = {1, 2, 3};
  ASSERT_TRUE(engine->bind(50, 5000));
  engine->send(50, 5000, 0x5DB8D822, 27015, payload);
  EXPECT_EQ(engine->network_count(), 0u);

  std::uint8_t buf[2048];
  DivertAddress addrs[4];
  std::uint32_t addr_len = sizeof addrs, recv_len = 0;
  ASSERT_TRUE(divert_recv_ex(high, buf, sizeof buf, &recv_len, 0, addrs, &addr_len, nullptr));
  EXPECT_EQ(addr_len, kDivertAddressSize);
  EXPECT_EQ(recv_len, 31u);
  EXPECT_TRUE(ipv4_header_checksum_ok({buf, recv_len}));
  EXPECT_TRUE(udp_checksum_ok({buf, recv_len}));
  // Sent back through the high handle, the packet continues to the lower one, then leaves.
  std::uint32_t sent = 0;
  ASSERT_TRUE(divert_send_ex(high, buf, recv_len, &sent, 0, addrs, kDivertAddressSize, nullptr));
  EXPECT_EQ(engine->network_count(), 0u);
  addr_len = sizeof addrs;
  ASSERT_TRUE(divert_recv_ex(low, buf, sizeof buf, &recv_len, 0, addrs, &addr_len, nullptr));
  ASSERT_TRUE(divert_send_ex(low, buf, recv_len, &sent, 0, addrs, kDivertAddressSize, nullptr));
  EXPECT_EQ(engine->network_count(), 1u);

  // Closing a handle with packets queued loses them, and the engine counts it.
  engine->send(50, 5000, 0x5DB8D822, 27015, payload);
  EXPECT_TRUE(divert_close(high));
  EXPECT_EQ(engine->counters().lost_on_close, 1u);
  EXPECT_FALSE(divert_shutdown(high, DivertShutdownHow::Recv));
  EXPECT_EQ(divert_last_error(), win32::kInvalidHandle);
  EXPECT_EQ(engine->counters().calls_on_closed_handles, 1u);
  EXPECT_TRUE(divert_close(low));
}

// A send that completes a receive sets the receive's event only after letting go of the engine lock: the woken
// datapath goes straight for the engine (collect, re-arm, inject), and must not sleep on the lock meanwhile.
TEST_F(SimEngineTest, ACompletionsEventIsSetAfterTheEngineLockIsLetGo) {
  DivertRawHandle h = divert_open("udp", DivertLayer::Network, 10, 0);
  ASSERT_TRUE(h);
  ASSERT_TRUE(engine->bind(50, 5000));
  // A pipe filled to the brim stands in for the event: setting it blocks until the test reads.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::uint8_t fill[4096] = {};
  while (::write(pipe_fds[1], fill, sizeof fill) > 0) {
  }
  while (::write(pipe_fds[1], fill, 1) > 0) {
  }
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, 0), 0);

  std::uint8_t buf[2048];
  DivertAddress addrs[4];
  std::uint32_t addr_len = sizeof addrs, recv_len = 0;
  DivertOverlapped ov;
  ov.event_fd = pipe_fds[1];
  ASSERT_FALSE(divert_recv_ex(h, buf, sizeof buf, &recv_len, 0, addrs, &addr_len, &ov));
  ASSERT_EQ(divert_last_error(), win32::kIoPending);

  const std::uint8_t payload[3] = {1, 2, 3};
  std::thread game([&] { engine->send(50, 5000, 0x5DB8D822, 27015, payload); });
  // What the woken datapath does first: collect the result, which takes the engine lock.
  auto collect = std::async(std::launch::async, [&] {
    std::uint32_t bytes = 0;
    while (!divert_get_overlapped_result(h, &ov, &bytes, false)) std::this_thread::yield();
    return bytes;
  });
  const bool collected_meanwhile = collect.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  std::uint8_t drain[8192];
  ASSERT_GT(::read(pipe_fds[0], drain, sizeof drain), 0);  // lets the game's send set the event
  game.join();
  EXPECT_TRUE(collected_meanwhile) << "collecting waited for the send's system call";
  EXPECT_EQ(collect.get(), 31u);
  EXPECT_TRUE(divert_close(h));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(SimEngineTest, ScenarioEventsAndOwnerTable) {
  DivertRawHandle flow = divert_open("udp", DivertLayer::Flow, 0, kDivertFlagSniff | kDivertFlagRecvOnly);
  DivertRawHandle sock = divert_open("udp", DivertLayer::Socket, 0, kDivertFlagSniff | kDivertFlagRecvOnly);
  ASSERT_TRUE(flow && sock);
  EXPECT_EQ(divert_open("udp", DivertLayer::Flow, 0, 0), divert_invalid_handle());  // the FLOW layer only sniffs
  ASSERT_TRUE(engine->bind(50, 5000));
  EXPECT_FALSE(engine->bind(51, 5000));
  const std::uint8_t payload[1] = {9};
  const auto ep = engine->send(50, 5000, 0x5DB8D822, 27015, payload);
  EXPECT_EQ(engine->send(50, 5000, 0x5DB8D822, 27015, payload), ep);
  engine->close(50, 5000);

  DivertAddress a;
  std::uint32_t n = 0;
  ASSERT_TRUE(divert_recv(flow, nullptr, 0, &n, &a));
  EXPECT_EQ(a.event, static_cast<std::uint8_t>(DivertEvent::FlowEstablished));
  EXPECT_EQ(a.endpoint_id, ep);
  EXPECT_EQ(a.remote_port, 27015);
  ASSERT_TRUE(divert_recv(flow, nullptr, 0, &n, &a));
  EXPECT_EQ(a.event, static_cast<std::uint8_t>(DivertEvent::FlowDeleted));
  ASSERT_TRUE(divert_recv(sock, nullptr, 0, &n, &a));
  EXPECT_EQ(a.event, static_cast<std::uint8_t>(DivertEvent::SocketBind));
  EXPECT_EQ(a.process_id, 50u);
  ASSERT_TRUE(divert_recv(sock, nullptr, 0, &n, &a));
  EXPECT_EQ(a.event, static_cast<std::uint8_t>(DivertEvent::SocketClose));
  ASSERT_TRUE(divert_shutdown(sock, DivertShutdownHow::Recv));
  EXPECT_FALSE(divert_recv(sock, nullptr, 0, &n, &a));
  EXPECT_EQ(divert_last_error(), win32::kNoData);

  ASSERT_TRUE(engine->bind(60, 6000));
  std::uint32_t size = 0;
  EXPECT_EQ(engine->udp_table(nullptr, &size), win32::kInsufficientBuffer);
  EXPECT_EQ(size, 16u);
  Bytes table(size);
  EXPECT_EQ(engine->udp_table(table.data(), &size), win32::kSuccess);
  EXPECT_EQ(load_le32(table.data()), 1u);
  EXPECT_EQ(load_be16(table.data() + 8), 6000);
  EXPECT_EQ(load_le32(table.data() + 12), 60u);
}

TEST_F(SimEngineTest, FailedOpenReturnsTheLibrarysInvalidValue) {
  engine->fail_opens(win32::kAccessDenied);
  const DivertRawHandle h = divert_open("udp", DivertLayer::Network, 0, 0);
  EXPECT_EQ(h, divert_invalid_handle());
  EXPECT_EQ(divert_last_error(), win32::kAccessDenied);
  EXPECT_TRUE(divert_open_failed(h));
  EXPECT_TRUE(divert_open_failed(nullptr));
  // Calls on the failure value are refused, never followed into memory.
  std::uint8_t buf[64];
  std::uint32_t n = 0;
  DivertAddress a;
  EXPECT_FALSE(divert_recv(h, buf, sizeof buf, &n, &a));
  EXPECT_EQ(divert_last_error(), win32::kInvalidHandle);
  EXPECT_FALSE(divert_shutdown(h, DivertShutdownHow::Both));
  EXPECT_FALSE(divert_close(h));
  EXPECT_EQ(engine->counters().open_handles, 0u);
}

TEST_F(SimEngineTest, RefusesFiltersPastThePortLimit) {
  engine->refuse_filters_over_src_ports(2);
  EXPECT_TRUE(divert_open("udp and udp.SrcPort != 1 and udp.SrcPort != 2", DivertLayer::Network, 0, 0));
  EXPECT_EQ(
      divert_open("udp and udp.SrcPort != 1 and udp.SrcPort != 2 and udp.SrcPort != 3", DivertLayer::Network, 0, 0),
      divert_invalid_handle());
  EXPECT_EQ(divert_last_error(), win32::kInvalidParameter);
}

}  // namespace
}  // namespace tervik::platform
