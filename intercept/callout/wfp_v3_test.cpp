#include "intercept/callout/wfp_v3.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "common/hex.hpp"
#include "platform/sim_wfp_driver.hpp"

namespace tervik::intercept {
namespace {

namespace w = wfp_wire;

Bytes batch_header(std::uint32_t abi, std::uint32_t count, std::uint64_t freq = 10'000'000) {
  Bytes b(w::kBatchHeader, 0);
  store_le32(b.data(), abi);
  store_le32(b.data() + 4, count);
  store_le64(b.data() + 8, freq);
  return b;
}

void append_packet(Bytes& b, std::uint16_t payload_len, std::size_t payload_present, std::uint16_t flags = 0) {
  const std::size_t at = b.size();
  b.resize(at + w::kPacketHeader + payload_present, 0x5a);
  std::uint8_t* h = b.data() + at;
  std::memset(h, 0, w::kPacketHeader);
  store_le64(h, 123456789);
  store_le32(h + 8, 4242);
  store_le32(h + 12, 7);
  const std::uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {203, 0, 113, 9};
  std::memcpy(h + 16, src, 4);
  std::memcpy(h + 20, dst, 4);
  h[24] = 0xC3;  // 50000
  h[25] = 0x50;
  h[26] = 0x1B;  // 6969
  h[27] = 0x39;
  store_le16(h + 28, payload_len);
  store_le16(h + 30, flags);
}

TEST(WfpBatch, ParseErrorsDiscardEverything) {
  struct Row {
    Bytes bytes;
    const char* error;
  };
  auto one_then_missing = batch_header(4, 2);
  append_packet(one_then_missing, 10, 10);
  auto long_payload = batch_header(4, 1);
  append_packet(long_payload, 1501, 1501);
  auto short_payload = batch_header(4, 1);
  append_packet(short_payload, 100, 60);
  const Row rows[] = {
      {Bytes(15, 0), "truncated WFP v3 batch header: 15 bytes (need >= 16)"},
      {batch_header(3, 0), "unsupported WFP v3 ABI version 3 (expected 4)"},
      {batch_header(4, 65), "WFP v3 batch packet_count 65 exceeds max 64"},
      {one_then_missing, "truncated WFP v3 packet header at index 1"},
      {long_payload, "WFP v3 packet 0 payload_len 1501 exceeds max 1500"},
      {short_payload, "truncated WFP v3 packet payload at index 0: need 100 bytes"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    PacketList out(1);  // one packet already there stays, nothing is added
    const auto res = parse_wfp_batch(r.bytes, out);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), r.error);
    EXPECT_EQ(out.size(), 1u);
  }
}

TEST(WfpBatch, ParseFieldsAndTrailingBytes) {
  auto b = batch_header(4, 2, 0xDEADBEEF);
  append_packet(b, 3, 3, /*flags=*/0xFFFF);  // other flag bits ignored
  append_packet(b, 0, 0);
  b.push_back(0xEE);  // after the last packet: ignored
  PacketList out;
  const auto res = parse_wfp_batch(b, out);
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, 0xDEADBEEFu);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].capture_qpc, 123456789u);
  EXPECT_EQ(out[0].pid, 4242u);
  EXPECT_EQ(out[0].if_index, 7u);
  EXPECT_EQ(out[0].src_addr, (Ipv4Bytes{10, 0, 0, 2}));
  EXPECT_EQ(out[0].dst_addr, (Ipv4Bytes{203, 0, 113, 9}));
  EXPECT_EQ(out[0].src_port, 50000);
  EXPECT_EQ(out[0].dst_port, 6969);
  EXPECT_TRUE(out[0].inbound);
  EXPECT_EQ(out[0].payload.size(), 3u);
  EXPECT_FALSE(out[1].inbound);
  EXPECT_TRUE(out[1].payload.empty());
  PacketList none;
  EXPECT_TRUE(parse_wfp_batch(batch_header(4, 0), none));
  EXPECT_TRUE(none.empty());
}

TEST(WfpBatch, BuildLayout) {
  Bytes buf;
  ASSERT_TRUE(build_wfp_batch({}, 10'000'000, buf));
  EXPECT_EQ(to_hex(buf), "04000000" "00000000" "8096980000000000");

  CapturedPacket p;
  p.capture_qpc = 0x0102030405060708;
  p.pid = 0;
  p.if_index = 7;
  p.src_addr = {203, 0, 113, 9};
  p.dst_addr = {10, 0, 0, 2};
  p.src_port = 6969;
  p.dst_port = 50000;
  p.inbound = true;
  ASSERT_TRUE(p.payload.assign(Bytes{0xAA, 0xBB}));
  ASSERT_TRUE(build_wfp_batch(std::span(&p, 1), 10'000'000, buf));
  EXPECT_EQ(to_hex(buf),
            "04000000" "01000000" "8096980000000000"  // header
            "0807060504030201" "00000000" "07000000" "cb007109" "0a000002"
            "1b39" "c350" "0200" "0100" "0000000000000000"  // ports big-endian, flags inbound
            "aabb");
  PacketList back;
  ASSERT_TRUE(parse_wfp_batch(buf, back));
  EXPECT_EQ(back[0].src_port, 6969);
  EXPECT_EQ(back[0].payload, p.payload);

  std::vector<CapturedPacket> many(65);
  const auto r = build_wfp_batch(many, 1, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "batch size 65 exceeds WFP_V3_MAX_BATCH (64)");
}

void write_slot(WfpRing& ring, std::uint32_t index, std::uint16_t len, std::uint8_t mark) {
  std::uint8_t* s = ring.data() + w::kRingSlotsOffset + (index % 256) * w::kRingSlotSize;
  std::memset(s, 0, w::kRingSlotSize);
  store_le32(s + 8, index);  // the pid field carries the index, to check order
  s[26] = 0x1B;
  s[27] = 0x39;
  store_le16(s + 28, len);
  s[w::kPacketHeader] = mark;
}

void set_indices(WfpRing& ring, std::uint32_t producer, std::uint32_t consumer) {
  store_le32(ring.data() + w::kRingProducerOffset, producer);
  store_le32(ring.data() + w::kRingConsumerOffset, consumer);
}

TEST(WfpRing, LayoutAndDrain) {
  auto ring = WfpRing::alloc();
  EXPECT_EQ(to_hex(ByteSpan(ring->data(), 8)), "0400000000010000");
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ring->data()) % 8, 0u);

  struct Row {
    std::uint32_t producer, consumer;
    std::size_t max, taken;
    std::uint32_t first_pid, consumer_after;
  };
  const Row rows[] = {
      {5, 5, 64, 0, 0, 5},                          // empty: consumer untouched
      {105, 5, 64, 64, 5, 69},                      // 100 waiting, 64 taken
      {105, 5, 0, 0, 0, 5},                         // max 0
      {2, 0xFFFFFFFFu, 64, 3, 0xFFFFFFFFu, 2},      // wrap: slot 255, then slots 0 and 1
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.producer);
    set_indices(*ring, r.producer, r.consumer);
    for (std::uint32_t i = r.consumer; i != r.producer; ++i) write_slot(*ring, i, 4, static_cast<std::uint8_t>(i));
    PacketList out;
    EXPECT_EQ(ring->drain(out, r.max), r.taken);
    ASSERT_EQ(out.size(), r.taken);
    if (r.taken > 0) {
      EXPECT_EQ(out[0].pid, r.first_pid);
      EXPECT_EQ(out[0].dst_port, 6969);
      EXPECT_EQ(out.back().pid, r.consumer + static_cast<std::uint32_t>(r.taken) - 1);
    }
    EXPECT_EQ(ring->consumer(), r.consumer_after);
  }
  // An oversized length in a slot is clamped to 1500, not rejected.
  set_indices(*ring, 1, 0);
  write_slot(*ring, 0, 1501, 9);
  PacketList out;
  ASSERT_EQ(ring->drain(out, 64), 1u);
  EXPECT_EQ(out[0].payload.size(), 1500u);
}

TEST(WfpDevice, OpenAndControlErrorTexts) {
  const auto open = wfp_open_device("\\\\.\\NoSuchWfp");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(),
            "WFP callout driver error: failed to open WFP v3 device '\\\\.\\NoSuchWfp': No such file or directory "
            "(ensure TervikWfpV3 service is started)");

  auto driver = platform::SimWfpDriver::create();
  auto reg = platform::register_device("\\\\.\\WfpCodecTest", driver);
  auto h = wfp_open_device("\\\\.\\WfpCodecTest");
  ASSERT_TRUE(h);
  driver->fail_control(w::kRecvBatch, std::make_error_code(std::errc::io_error));
  Bytes buf;
  PacketList out;
  const auto recv = wfp_recv_batch(*h, buf, out);
  ASSERT_FALSE(recv);
  EXPECT_EQ(recv.error().text(), "DeviceIoControl(0x0012e40c) failed: Input/output error");
  EXPECT_EQ(buf.size(), w::kRecvBufferSize);

  std::vector<std::uint16_t> ports(65, 1);
  const auto set = wfp_set_excluded_ports(*h, ports);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "excluded port count 65 exceeds max 64");
  EXPECT_EQ(driver->control_calls(w::kSetExcludedPorts), 0u);  // nothing reached the driver
  ports.resize(4);
  ASSERT_TRUE(wfp_set_excluded_ports(*h, ports));
  ASSERT_TRUE(wfp_register_pid(*h, 99, 1));
  EXPECT_EQ(driver->register_flags(99), 1u);
  ASSERT_TRUE(wfp_unregister_pid(*h, 99));
  EXPECT_FALSE(driver->is_registered(99));
}

TEST(WfpDevice, RingAndBatchesThroughTheDriver) {
  auto driver = platform::SimWfpDriver::create();
  auto reg = platform::register_device("\\\\.\\WfpCodecTest2", driver);
  auto h = wfp_open_device("\\\\.\\WfpCodecTest2");
  ASSERT_TRUE(h);
  ASSERT_TRUE(wfp_register_pid(*h, 42, 0));
  platform::SimWfpDriver::Datagram d;
  d.pid = 42;
  d.if_index = 3;
  d.dst_port = 27015;
  d.payload = Bytes{1, 2, 3};

  // Receive mode.
  ASSERT_EQ(driver->send_from_process(d), platform::SimWfpDriver::SendVerdict::Diverted);
  Bytes buf;
  PacketList out;
  ASSERT_TRUE(wfp_recv_batch(*h, buf, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dst_port, 27015);

  // Ring mode: slot, producer, event.
  auto ring = WfpRing::alloc();
  auto event = platform::Event::create();
  ASSERT_TRUE(event);
  ASSERT_TRUE(wfp_map_ring(*h, *ring, *event));
  ASSERT_EQ(driver->send_from_process(d), platform::SimWfpDriver::SendVerdict::Diverted);
  EXPECT_TRUE(event->consume());
  out.clear();
  ASSERT_EQ(ring->drain(out, 64), 1u);
  EXPECT_EQ(out[0].pid, 42u);
  EXPECT_EQ(out[0].if_index, 3u);

  // Injection honours the direction.
  out[0].inbound = true;
  Bytes inject;
  ASSERT_TRUE(wfp_inject_batch(*h, out, 10'000'000, inject));
  EXPECT_EQ(driver->take_delivered().size(), 1u);
  ASSERT_TRUE(wfp_stop(*h));
}

}  // namespace
}  // namespace tervik::intercept
