#include "intercept/ipv4_udp.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/sim_divert.hpp"

namespace tervik::intercept {
namespace {

Bytes packet(std::size_t ihl, std::uint16_t udp_len, std::size_t total, std::uint8_t proto = 17,
             std::uint8_t version = 4) {
  Bytes p(total);
  p[0] = static_cast<std::uint8_t>(version << 4 | (ihl / 4));
  p[9] = proto;
  const Ipv4Bytes src{10, 0, 0, 2}, dst{203, 0, 113, 9};
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  if (total >= ihl + 8) {
    store_be16(&p[ihl], 50000);
    store_be16(&p[ihl + 2], 27015);
    store_be16(&p[ihl + 4], udp_len);
  }
  return p;
}

TEST(Ipv4UdpParse, RejectsMalformed) {
  struct Row {
    Bytes bytes;
    const char* why;
  } rows[] = {
      {packet(20, 8, 27), "27 bytes"},
      {packet(20, 8, 28, 6), "TCP"},
      {packet(20, 8, 48, 17, 6), "IPv6"},
      {packet(16, 8, 28), "header length 16"},
      {packet(20, 7, 28), "UDP length 7"},
      {packet(20, 40, 36), "UDP length past the bytes"},
      {packet(60, 8, 64), "options leave no room for UDP"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_FALSE(parse_ipv4_udp(r.bytes, 0));
  }
}

TEST(Ipv4UdpParse, OptionsAndTrailingBytes) {
  const auto with_options = parse_ipv4_udp(packet(24, 12, 40), 7);
  ASSERT_TRUE(with_options);
  EXPECT_EQ(with_options->payload_offset, 32u);
  EXPECT_EQ(with_options->payload_length, 4u);
  EXPECT_EQ(with_options->endpoints.value, 7u);
  EXPECT_EQ(with_options->endpoints.src_port, 50000);
  EXPECT_EQ(with_options->endpoints.dst_port, 27015);
  EXPECT_EQ(with_options->endpoints.dst_addr, (Ipv4Bytes{203, 0, 113, 9}));
  const auto trailing = parse_ipv4_udp(packet(20, 10, 60), 0);
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->payload_length, 2u);
}

TEST(Ipv4UdpBuild, SizesAtTheLimit) {
  const EndpointRecord r{7, {10, 0, 0, 2}, 50000, {203, 0, 113, 9}, 27015};
  Bytes out(65535);
  const Bytes max_payload(65507, 0xab);
  auto n = build_ipv4_udp(r, max_payload, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 65535u);
  EXPECT_TRUE(platform::ipv4_header_checksum_ok(out));
  EXPECT_TRUE(platform::udp_checksum_ok(out));

  const Bytes too_big(65508);
  Bytes huge(70000);
  auto e = build_ipv4_udp(r, too_big, huge);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().error, BuildError::PayloadTooLarge);

  Bytes small(40);
  e = build_ipv4_udp(r, Bytes(13), small);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().error, BuildError::NoBuffer);
  EXPECT_EQ(e.error().needed, 41u);

  auto empty = build_ipv4_udp(r, {}, small);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 28u);
  EXPECT_EQ(load_be16(&small[24]), 8);
}

TEST(Ipv4UdpBuild, ExactLayoutAndChecksums) {
  const EndpointRecord r{7, {10, 0, 0, 2}, 50000, {203, 0, 113, 9}, 27015};
  const Bytes payload{'p', 'i', 'n', 'g', '!'};
  Bytes out(64);
  const auto n = build_ipv4_udp(r, payload, out);
  ASSERT_TRUE(n);
  out.resize(*n);
  const Bytes head(out.begin(), out.begin() + 20);
  // 45 00 len=33, id 0, flags 0, ttl 64, proto 17, checksum, src 203.0.113.9, dst 10.0.0.2
  EXPECT_EQ(head[0], 0x45);
  EXPECT_EQ(load_be16(&head[2]), 33);
  EXPECT_EQ(load_be16(&head[4]), 0);
  EXPECT_EQ(load_be16(&head[6]), 0);
  EXPECT_EQ(head[8], 64);
  EXPECT_EQ(head[9], 17);
  EXPECT_EQ(load_be32(&head[12]), 0xCB007109u);
  EXPECT_EQ(load_be32(&head[16]), 0x0A000002u);
  EXPECT_EQ(load_be16(&out[20]), 27015);
  EXPECT_EQ(load_be16(&out[22]), 50000);
  EXPECT_EQ(load_be16(&out[24]), 13);
  EXPECT_TRUE(platform::ipv4_header_checksum_ok(out));
  EXPECT_TRUE(platform::udp_checksum_ok(out));  // odd payload: padded with one zero byte

  // Parse the reply and build again: the first direction comes back.
  const auto parsed = parse_ipv4_udp(out, 7);
  ASSERT_TRUE(parsed);
  Bytes again(64);
  const auto m = build_ipv4_udp(parsed->endpoints, ByteSpan(out).subspan(parsed->payload_offset, 5), again);
  ASSERT_TRUE(m);
  const auto back = parse_ipv4_udp(ByteSpan(again.data(), *m), 7);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->endpoints, r);
}

TEST(Ipv4UdpBuild, ChecksumZeroIsSentAsAllOnes) {
  // Search a two-byte payload whose checksum folds to 0: the wire must then carry 0xFFFF.
  const EndpointRecord r{0, {10, 0, 0, 2}, 1, {10, 0, 0, 3}, 2};
  Bytes out(64);
  bool found = false;
  for (std::uint32_t v = 0; v <= 0xffff && !found; ++v) {
    const std::uint8_t payload[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    ASSERT_TRUE(build_ipv4_udp(r, payload, out));
    // Sum with the checksum field as 0 is what decides; recompute it here.
    Bytes udp(out.begin() + 20, out.begin() + 30);
    store_be16(&udp[6], 0);
    std::uint32_t sum = 0x0A00 + 0x0003 + 0x0A00 + 0x0002 + 17 + 10;
    for (std::size_t i = 0; i < udp.size(); i += 2) sum += load_be16(&udp[i]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    if ((~sum & 0xffff) == 0) {
      found = true;
      EXPECT_EQ(load_be16(&out[26]), 0xffff);
      EXPECT_TRUE(platform::udp_checksum_ok(ByteSpan(out.data(), 30)));
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tervik::intercept
