#include <gtest/gtest.h>

#include "crypto/packet_header.hpp"

namespace tervik {
namespace {

TEST(PacketHeader, KnownBytesRoundTrip) {
  const Bytes wire{0x10, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x14, 0xEE};  // a trailing payload byte is ignored
  const auto h = decode_packet_header(wire);
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_EQ(*h, (PacketHeader{1, 0, 3, 1, 0, 20}));
  const auto out = encode_packet_header(*h);
  EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes(wire.begin(), wire.begin() + 8));

  const PacketHeader all{1, 7, 0x0F, 0xABCD, 0x1234, 0xFFFF};
  const auto bytes = encode_packet_header(all);
  EXPECT_EQ(decode_packet_header(bytes), all);
}

TEST(PacketHeader, ErrorsInCheckOrderWithTexts) {
  struct Row {
    Bytes wire;
    const char* text;
    const char* debug;
  };
  const Row rows[] = {
      {Bytes(7, 0x10), "buffer too small: expected at least 8 bytes, got 7",
       "BufferTooSmall { expected: 8, actual: 7 }"},
      {Bytes{}, "buffer too small: expected at least 8 bytes, got 0", "BufferTooSmall { expected: 8, actual: 0 }"},
      {Bytes{0x20, 0, 0, 0, 0, 0, 0, 0}, "unsupported protocol version: 2 (expected 1)", "UnsupportedVersion(2)"},
      {Bytes{0x00, 0, 0, 0, 0, 0, 0, 0}, "unsupported protocol version: 0 (expected 1)", "UnsupportedVersion(0)"},
      {Bytes{0x18, 0, 0, 0, 0, 0, 0, 0}, "unknown packet type: 8", "UnknownPacketType(8)"},
      {Bytes{0x1F, 0xF0, 0, 0, 0, 0, 0, 0}, "unknown packet type: 15", "UnknownPacketType(15)"},
      {Bytes{0x10, 0x13, 0, 0, 0, 0, 0, 0}, "reserved flags bits are non-zero: 0x10", "ReservedFlagsNonZero(16)"},
      {Bytes{0x27, 0xF0, 0, 0, 0, 0, 0, 0}, "unsupported protocol version: 2 (expected 1)", "UnsupportedVersion(2)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto got = decode_packet_header(r.wire);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), r.text);
    EXPECT_EQ(got.error().debug(), r.debug);
  }
}

TEST(PacketHeader, ProtocolStateErrorTexts) {
  const ProtocolError mismatch{ProtocolError::PayloadLengthMismatch{20, 19}};
  EXPECT_EQ(mismatch.text(), "payload length mismatch: header specifies 20 bytes, buffer has 19");
  EXPECT_EQ(mismatch.debug(), "PayloadLengthMismatch { expected: 20, actual: 19 }");
  const ProtocolError transition{
      ProtocolError::InvalidStateTransition{ReadinessState::stopping, ReadinessState::ready}};
  EXPECT_EQ(transition.text(), "invalid state transition: cannot transition from stopping to ready");
  EXPECT_EQ(transition.debug(), "InvalidStateTransition { from: stopping, to: ready }");

  EXPECT_EQ(parse_readiness_state("draining"), ReadinessState::draining);
  const auto bad = parse_readiness_state("Ready");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid string representation for readiness state: Ready");
}

}  // namespace
}  // namespace tervik
