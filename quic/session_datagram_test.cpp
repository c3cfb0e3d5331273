#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "quic/relay_wire.hpp"
#include "quic/session_datagram.hpp"

namespace tervik::quic {
namespace {

Bytes hex(std::string_view h) {
  std::string s;
  for (char c : h)
    if (c != ' ') s.push_back(c);
  return *from_hex(s);
}

struct LayoutCase {
  const char* name;
  SessionDatagram message;
  std::uint64_t clock;
  const char* bytes;
};

const std::uint8_t kPayload[] = {0xAA, 0xBB};

TEST(SessionDatagramCodec, EveryLayoutRoundTrips) {
  const LayoutCase cases[] = {
      {"FlowOpen", FlowOpen{0x01020304, 5, {192, 0, 2, 7}, 27015, kPayload}, 1,
       "0000000000000001 01 01020304 00000005 c0000207 6987 aabb"},
      {"FlowOpenTagged", FlowOpenTagged{9, 10, 0x42, {10, 0, 0, 1}, 443, kPayload}, 2,
       "0000000000000002 05 00000009 0000000a 42 0a000001 01bb aabb"},
      {"FlowData", FlowData{0xFFFFFFFF, 0, kPayload}, 0x0102030405060708, "0102030405060708 02 ffffffff 00000000 aabb"},
      {"FlowData empty payload", FlowData{1, 2, {}}, 3, "0000000000000003 02 00000001 00000002"},
      {"FlowClose", FlowClose{7, 1}, 4, "0000000000000004 03 00000007 01"},
      {"FlowRejected", FlowRejected{7, 3}, 5, "0000000000000005 04 00000007 03"},
      {"Probe", Probe{7, 5, 1, 2571}, 1, "00 00 00 00 00 00 00 01 10 00 00 00 07 00 00 00 05 01 0A 0B"},
      {"ProbeReply", ProbeReply{7, 5, 4, 0x11223344, 0x55667788}, 6,
       "0000000000000006 11 00000007 00000005 04 11223344 55667788"},
      {"RelayNotice", RelayNotice{3, 0xFF}, 7, "0000000000000007 20 03 ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes want = hex(c.bytes);
    auto got = encode_session_datagram(c.message, c.clock);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(to_hex(*got), to_hex(want));
    EXPECT_EQ(got->capacity(), want.size()) << "exact-size buffer";
    auto decoded = decode_session_datagram(want);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->clock_ms, c.clock);
    EXPECT_EQ(decoded->message.index(), c.message.index());
    EXPECT_TRUE(decoded->message == c.message);
  }
}

TEST(SessionDatagramCodec, DecodedPayloadRefersToTheReceivedBuffer) {
  const Bytes in = hex("0000000000000001 02 00000001 00000002 010203");
  auto d = decode_session_datagram(in);
  ASSERT_TRUE(d.has_value());
  const auto& data = std::get<FlowData>(d->message);
  EXPECT_EQ(data.payload.data(), in.data() + wire::kFlowDataHeader);
  EXPECT_EQ(data.payload.size(), 3u);
}

Bytes datagram(std::uint8_t type, std::size_t total, std::uint8_t fill = 0) {
  Bytes b(total, fill);
  if (total > wire::kClock) b[wire::kClock] = type;
  return b;
}

TEST(SessionDatagramCodec, SizeAndFieldErrors) {
  using K = DecodeErrorKind;
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<DecodeError> error;  // none: decodes
  };
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  const Case cases[] = {
      {"empty", {}, DecodeError{K::TooShort}},
      {"8 bytes", Bytes(8, 0), DecodeError{K::TooShort}},
      {"9-byte FlowData", datagram(0x02, 9), DecodeError{K::TooShort}},
      {"9-byte unknown type 0x07", datagram(0x07, 9), DecodeError{K::UnknownType, 0x07}},
      {"unknown type 0x00", datagram(0x00, 20), DecodeError{K::UnknownType, 0x00}},
      {"1425 bytes of any type", datagram(0x02, 1425), DecodeError{K::TooLong}},
      {"1425 bytes of an unknown type", datagram(0x07, 1425), DecodeError{K::TooLong}},
      {"FlowOpen 22 bytes", datagram(0x01, 22), DecodeError{K::TooShort}},
      {"FlowOpen 23 bytes", datagram(0x01, 23), std::nullopt},
      {"FlowOpen 1400-byte payload", datagram(0x01, 23 + 1400), std::nullopt},
      {"FlowOpen 1401-byte payload", datagram(0x01, 23 + 1401), DecodeError{K::TooLong}},
      {"FlowOpenTagged 23 bytes", datagram(0x05, 23), DecodeError{K::TooShort}},
      {"FlowOpenTagged 1400-byte payload", datagram(0x05, 1424), std::nullopt},
      {"FlowData 16 bytes", datagram(0x02, 16), DecodeError{K::TooShort}},
      {"FlowData 17 bytes", datagram(0x02, 17), std::nullopt},
      {"FlowData 1400-byte payload", datagram(0x02, 1417), std::nullopt},
      {"FlowData 1401-byte payload", datagram(0x02, 1418), DecodeError{K::TooLong}},
      {"FlowClose 13 bytes", datagram(0x03, 13), DecodeError{K::TooShort}},
      {"FlowClose 14 bytes", datagram(0x03, 14), std::nullopt},
      {"FlowClose 15 bytes", datagram(0x03, 15), DecodeError{K::TooLong}},
      {"FlowRejected code 0", with(datagram(0x04, 14), 13, 0), DecodeError{K::BadField}},
      {"FlowRejected code 1", with(datagram(0x04, 14), 13, 1), std::nullopt},
      {"FlowRejected code 3", with(datagram(0x04, 14), 13, 3), std::nullopt},
      {"FlowRejected code 4", with(datagram(0x04, 14), 13, 4), DecodeError{K::BadField}},
      {"FlowRejected 15 bytes", with(datagram(0x04, 15), 13, 1), DecodeError{K::TooLong}},
      {"Probe 19 bytes", datagram(0x10, 19), DecodeError{K::TooShort}},
      {"Probe 21 bytes", datagram(0x10, 21), DecodeError{K::TooLong}},
      {"Probe flag 1", with(datagram(0x10, 20), 17, 1), std::nullopt},
      {"Probe flag 2", with(datagram(0x10, 20), 17, 2), DecodeError{K::BadField}},
      {"ProbeReply 25 bytes", datagram(0x11, 25), DecodeError{K::TooShort}},
      {"ProbeReply 27 bytes", datagram(0x11, 27), DecodeError{K::TooLong}},
      {"ProbeReply status 4", with(datagram(0x11, 26), 17, 4), std::nullopt},
      {"ProbeReply status 5", with(datagram(0x11, 26), 17, 5), DecodeError{K::BadField}},
      {"RelayNotice 10 bytes", datagram(0x20, 10), DecodeError{K::TooShort}},
      {"RelayNotice 12 bytes", datagram(0x20, 12), DecodeError{K::TooLong}},
      {"RelayNotice code 3", with(datagram(0x20, 11), 9, 3), std::nullopt},
      {"RelayNotice code 4", with(datagram(0x20, 11), 9, 4), DecodeError{K::BadField}},
      {"RelayNotice flags 0xFF", with(datagram(0x20, 11), 10, 0xFF), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_session_datagram(c.bytes);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error().kind);
    }
  }
}

TEST(SessionDatagramCodec, EncodeRefusesOversizedPayloads) {
  const Bytes big(1401, 0);
  const Bytes max(1400, 0);
  EXPECT_FALSE(encode_session_datagram(FlowData{1, 1, big}, 0).has_value());
  EXPECT_FALSE(encode_session_datagram(FlowOpenTagged{1, 1, 1, {}, 1, big}, 0).has_value());
  auto tagged = encode_session_datagram(FlowOpenTagged{1, 1, 1, {}, 1, max}, 0);
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(tagged->size(), wire::kMaxDatagram);
  EXPECT_FALSE(build_game_datagram_frame(0, 1, 1, big).has_value());
  auto frame = build_game_datagram_frame(0x0A, 0x0B, 0x0C, kPayload);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(to_hex(*frame), to_hex(hex("000000000000000a 02 0000000b 0000000c aabb")));
}

TEST(SessionDatagram, GameFrameWrittenInPlaceMatchesTheBuiltOne) {
  const Bytes payload(33, 0x42);
  std::array<std::uint8_t, wire::kMaxDatagram> buf{};
  const auto n = write_game_datagram_frame(buf, 1234, 7, 9, payload);
  ASSERT_TRUE(n.has_value());
  const auto built = build_game_datagram_frame(1234, 7, 9, payload);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), *built);
  std::array<std::uint8_t, 20> small{};
  EXPECT_FALSE(write_game_datagram_frame(small, 1, 1, 1, payload).has_value()) << "does not fit";
  EXPECT_FALSE(write_game_datagram_frame(buf, 1, 1, 1, Bytes(1401, 0)).has_value()) << "payload too large";
}

}  // namespace
}  // namespace tervik::quic
