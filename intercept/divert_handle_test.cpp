#include "intercept/divert_handle.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>
#include <vector>

namespace tervik::intercept {
namespace {

namespace win32 = platform::win32;
using platform::SimDivertEngine;

class DivertHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_shared<SimDivertEngine>();
    SimDivertEngine::install(engine);
  }
  std::shared_ptr<SimDivertEngine> engine;
};

TEST_F(DivertHandleTest, OpenFailuresMapToTheirTexts) {
  struct Row {
    std::uint32_t code;
    std::string text;
  } rows[] = {
      {win32::kFileNotFound, "SYS driver file not found"},
      {win32::kAccessDenied, "Running without elevated access rights"},
      {win32::kInvalidParameter, "Invalid parameter (filter string, layer, priority, or flags)"},
      {win32::kInvalidImageHash, "SYS driver file has invalid digital signature"},
      {win32::kDriverFailedPriorUnload, "An incompatible version of the WinDivert driver is currently loaded"},
      {win32::kServiceDoesNotExist,
       "The handle was opened with the WINDIVERT_FLAG_NO_INSTALL flag and the WinDivert driver is not already "
       "installed"},
      {win32::kDriverBlocked,
       "WinDivert driver is blocked by security software or you are using a virtualization environment that does "
       "not support drivers"},
      {win32::kEptSNotRegistered, "Base Filtering Engine service has been disabled"},
      {win32::kInvalidHandle, "The handle is invalid. (0x80070006)"},
      {4242, "0x80071092"},
  };
  const std::size_t free_before = free_tls_indexes_for_test();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    engine->fail_opens(r.code);
    auto h = open_network_handle("true", 0, 0);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), r.text);
  }
  EXPECT_EQ(free_tls_indexes_for_test(), free_before);  // failed opens keep no index
  EXPECT_EQ(DivertError::os(0).message(), "0x00000000");
}

TEST_F(DivertHandleTest, FilterWithNulFailsBeforeAnythingIsReserved) {
  const std::size_t free_before = free_tls_indexes_for_test();
  auto h = open_flow_handle(std::string_view("udp\0x", 5), 0, 0);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "nul byte found in provided data at position: 3");
  EXPECT_EQ(free_tls_indexes_for_test(), free_before);
  EXPECT_EQ(engine->counters().opens, 0u);
}

TEST_F(DivertHandleTest, ExhaustedThreadLocalIndexesFailTheOpen) {
  exhaust_tls_indexes_for_test(true);
  auto h = open_socket_handle("udp", 0);
  exhaust_tls_indexes_for_test(false);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), DivertError::Kind::Os);
  EXPECT_EQ(engine->counters().opens, 0u);
}

TEST_F(DivertHandleTest, LayersAndFlagsAsOpened) {
  // A FLOW handle gets sniff and receive-only added; an engine refusing them would fail the open.
  ASSERT_TRUE(open_flow_handle("udp and !loopback", 11, 0));
  ASSERT_TRUE(open_socket_handle("udp and (event == BIND or (event == CLOSE and remotePort == 0))", 12));
  ASSERT_TRUE(open_network_handle("false", 10, platform::kDivertFlagSendOnly));
  // A SOCKET-layer field on the NETWORK layer is refused by the engine's filter check.
  auto bad = open_network_handle("event == BIND", 0, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().open_kind(), OpenErrorKind::BadArguments);
}

Bytes udp_packet(std::uint16_t src_port) {
  Bytes p(30, 0);
  p[0] = 0x45;
  store_be16(&p[2], 30);
  p[9] = 17;
  store_be32(&p[12], 0x0A000002);
  store_be32(&p[16], 0x5DB8D822);
  store_be16(&p[20], src_port);
  store_be16(&p[22], 27015);
  store_be16(&p[24], 10);
  return p;
}

bool signalled(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST_F(DivertHandleTest, OverlappedReceiveCompletesThroughTheEvent) {
  auto h = open_network_handle("outbound and udp", 10, 0);
  ASSERT_TRUE(h);
  auto rx = OverlappedReceiver::create(std::move(*h), kRecvBatchRecords, kNetworkRecvBytes);
  ASSERT_TRUE(rx);
  ASSERT_TRUE(rx->recv_overlapped());
  ASSERT_TRUE(rx->recv_overlapped());  // already pending: no second engine call
  EXPECT_EQ(engine->counters().recv_ex_calls, 1u);
  auto none = rx->collect();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(signalled(rx->event_fd()));

  engine->send_raw(udp_packet(50000));
  EXPECT_TRUE(signalled(rx->event_fd()));
  auto got = rx->collect();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->records, 1u);
  EXPECT_EQ((*got)->bytes, 30u);
  EXPECT_FALSE(rx->pending());
  EXPECT_EQ(load_be16(rx->packet_bytes(30).data() + 20), 50000);

  // Packets already queued complete the next receive at once; still collected through the event.
  engine->send_raw(udp_packet(50001));
  engine->send_raw(udp_packet(50002));
  ASSERT_TRUE(rx->recv_overlapped());
  EXPECT_TRUE(signalled(rx->event_fd()));
  got = rx->collect();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->records, 2u);
  EXPECT_EQ((*got)->bytes, 60u);

  // Shut down for receiving with an empty queue: the receive ends with QueueDrained.
  ASSERT_TRUE(rx->recv_overlapped());
  ASSERT_TRUE(shutdown_recv(rx->handle().shutdown_handle()));
  auto drained = rx->collect();
  ASSERT_FALSE(drained);
  EXPECT_TRUE(drained.error().is_queue_drained());
  EXPECT_EQ(drained.error().message(), "Not possible to get more data. Packet queue is empty and handle has been shutdown");
}

TEST_F(DivertHandleTest, DroppingAPendingReceiverCancelsAndWaits) {
  {
    auto rx = OverlappedReceiver::create(*open_network_handle("udp", 0, 0), 4, 2048);
    ASSERT_TRUE(rx);
    ASSERT_TRUE(rx->recv_overlapped());
  }
  const auto c = engine->counters();
  EXPECT_EQ(c.open_handles, 0u);
  EXPECT_EQ(c.calls_on_closed_handles, 0u);
  // A packet sent now finds no handle and leaves the machine; nothing was written into freed buffers.
  engine->send_raw(udp_packet(1));
  EXPECT_EQ(engine->network_count(), 1u);
}

TEST_F(DivertHandleTest, SendBatchLimits) {
  auto h = open_network_handle("false", 10, platform::kDivertFlagSendOnly);
  ASSERT_TRUE(h);
  std::vector<DivertAddress> addrs(256);
  for (auto& a : addrs) a.flags = platform::kAddrOutbound;
  Bytes bytes;
  for (int i = 0; i < 256; ++i) {
    const auto p = udp_packet(static_cast<std::uint16_t>(i));
    bytes.insert(bytes.end(), p.begin(), p.end());
  }
  auto too_many = send_batch(*h, bytes, addrs);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "Provided packet slice is too large");
  EXPECT_EQ(engine->counters().send_ex_calls, 0u);

  auto zero = send_batch(*h, {}, {});
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);
  EXPECT_EQ(engine->counters().send_ex_calls, 0u);

  auto max = send_batch(*h, ByteSpan(bytes).first(255 * 30), std::span(addrs).first(255));
  ASSERT_TRUE(max);
  EXPECT_EQ(*max, 255u * 30);
  EXPECT_EQ(engine->network_count(), 255u);

  engine->fail_sends(win32::kHostUnreachable);
  auto unreachable = send_batch(*h, ByteSpan(bytes).first(30), std::span(addrs).first(1));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "Host unreachable");
  ASSERT_TRUE(shutdown_both(h->shutdown_handle()));
  auto closed = send_batch(*h, ByteSpan(bytes).first(30), std::span(addrs).first(1));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "WinDivert handle was shut down for send operations");
}

TEST_F(DivertHandleTest, ShutdownAfterDropDoesNothing) {
  DivertShutdownHandle weak;
  {
    auto h = open_socket_handle("udp", 0);
    ASSERT_TRUE(h);
    weak = h->shutdown_handle();
  }
  const auto before = engine->counters();
  EXPECT_TRUE(shutdown_both(weak));
  EXPECT_EQ(engine->counters().shutdown_calls, before.shutdown_calls);
  EXPECT_EQ(engine->counters().calls_on_closed_handles, 0u);
}

TEST_F(DivertHandleTest, ShutdownWakesABlockedEventReceive) {
  auto h = open_socket_handle("udp and event == BIND", 0);
  ASSERT_TRUE(h);
  const auto weak = h->shutdown_handle();
  std::expected<DivertAddress, DivertError> result = DivertAddress{};
  std::thread t([&] {
    result = recv_address(*h);
    if (result) result = recv_address(*h);
  });
  ASSERT_TRUE(engine->bind(77, 4000));
  ASSERT_TRUE(shutdown_both(weak));
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_queue_drained());
}

}  // namespace
}  // namespace tervik::intercept
