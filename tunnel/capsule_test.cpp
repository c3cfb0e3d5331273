#include "tunnel/capsule.hpp"

#include <gtest/gtest.h>

#include "common/hex.hpp"

namespace tervik::tunnel {
namespace {

Bytes hex(std::string_view s) {
  return from_hex(s).value();
}

TEST(Varint, ShortestEncodings) {
  struct Row {
    std::uint64_t value;
    const char* encoded;
  };
  const Row rows[] = {
      {0, "00"},
      {63, "3f"},
      {64, "4040"},
      {16'383, "7fff"},
      {16'384, "80004000"},
      {(1u << 30) - 1, "bfffffff"},
      {std::uint64_t{1} << 30, "c000000040000000"},
      {kVarintMax, "ffffffffffffffff"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    Bytes out;
    put_varint(r.value, out);
    EXPECT_EQ(to_hex(out), r.encoded);
    EXPECT_EQ(varint_size(r.value), out.size());
    auto back = read_varint(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, r.value);
    EXPECT_EQ(back->size, out.size());
    // One byte short of the announced size is not a varint yet.
    EXPECT_FALSE(read_varint(ByteSpan(out).first(out.size() - 1)));
  }
  // Non-shortest encodings still read by value.
  EXPECT_EQ(read_varint(hex("4000"))->value, 0u);
}

TEST(Capsule, EncodesOneFrame) {
  const Bytes frame(141, 0xEE);
  const Bytes capsule = encode_capsule(0, frame);
  ASSERT_EQ(capsule.size(), 145u);
  EXPECT_EQ(to_hex(ByteSpan(capsule).first(4)), "00408e00");
  EXPECT_EQ(Bytes(capsule.begin() + 4, capsule.end()), frame);
  EXPECT_EQ(capsule.capacity(), capsule.size());
  EXPECT_EQ(to_hex(encode_capsule(0, {})), "000100");
}

TEST(Capsule, ParseOutcomes) {
  const Bytes one =
      hex("00050"
          "0aabbccdd");
  auto d = parse_capsule(one);
  ASSERT_TRUE(std::holds_alternative<DatagramCapsule>(d));
  EXPECT_EQ(to_hex(std::get<DatagramCapsule>(d).payload), "aabbccdd");
  EXPECT_EQ(std::get<DatagramCapsule>(d).context_id, 0u);
  EXPECT_EQ(std::get<DatagramCapsule>(d).total, 7u);

  struct Row {
    const char* bytes;
    const char* outcome;
  };
  const Row rows[] = {
      {"", "need"},
      {"00", "need"},    // type without length
      {"4000", "need"},  // two-byte type, nothing after it
      {"0005", "need"},  // length but no body
      {"0005"
       "00aabbcc",
       "need"},                // the first five bytes of a complete capsule
      {"0040", "need"},        // length varint cut short
      {"0203010203", "skip"},  // type 2, three bytes
      {"0000", "malformed context_id in capsule"},
      {"000140", "malformed context_id in capsule"},  // context id announces 2 bytes, length is 1
      {"00c000000000100000", "capsule larger than the buffer limit"},
      {"000100", "datagram"},  // empty payload
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bytes);
    const Bytes b = hex(r.bytes);
    const ParsedCapsule p = parse_capsule(b);
    std::string got = std::holds_alternative<NeedMore>(p)          ? "need"
                      : std::holds_alternative<SkipCapsule>(p)     ? "skip"
                      : std::holds_alternative<DatagramCapsule>(p) ? "datagram"
                                                                   : std::string(std::get<CapsuleError>(p).text);
    EXPECT_EQ(got, r.outcome);
  }
  const auto skip = std::get<SkipCapsule>(parse_capsule(hex("0203010203")));
  EXPECT_EQ(skip.type, 2u);
  EXPECT_EQ(skip.total, 5u);
}

TEST(CapsuleBuffer, SkipsOtherTypesAndConsumesFromTheFront) {
  CapsuleBuffer buf = new_capsule_buffer();
  ASSERT_TRUE(
      buf.append(hex("0203010203"
                     "000500aabbccdd"
                     "000200ee")));
  auto first = buf.next_datagram();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(to_hex(**first), "aabbccdd");
  std::array<std::uint8_t, 8> out{};
  auto second = buf.next_datagram_into(out);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, 1u);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_TRUE(buf.empty());
  auto none = buf.next_datagram();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(CapsuleBuffer, PartialCapsuleWaitsAndCompletes) {
  CapsuleBuffer buf;
  const Bytes whole = hex("000500aabbccdd");
  ASSERT_TRUE(buf.append(ByteSpan(whole).first(5)));
  auto wait = buf.next_datagram();
  ASSERT_TRUE(wait);
  EXPECT_FALSE(*wait);
  EXPECT_EQ(buf.size(), 5u);
  ASSERT_TRUE(buf.append(ByteSpan(whole).subspan(5)));
  auto got = buf.next_datagram();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(to_hex(**got), "aabbccdd");
}

TEST(CapsuleBuffer, MalformedFrontIsAnErrorAndStays) {
  CapsuleBuffer buf;
  ASSERT_TRUE(
      buf.append(hex("0000"
                     "000500aabbccdd")));
  for (int i = 0; i < 2; ++i) {
    auto e = buf.next_datagram();
    ASSERT_FALSE(e);
    EXPECT_EQ(crypto::to_string(e.error()), "malformed capsule: malformed context_id in capsule");
    EXPECT_EQ(buf.size(), 9u);
  }
}

TEST(CapsuleBuffer, GrowthIsCapped) {
  CapsuleBuffer buf;
  // A capsule whose announced size could never fit is refused as soon as its header is in.
  ASSERT_TRUE(buf.append(hex("21c000000000100000")));
  auto e = buf.next_datagram();
  ASSERT_FALSE(e);
  EXPECT_EQ(crypto::to_string(e.error()), "malformed capsule: capsule larger than the buffer limit");
  // The largest frame's capsule fits; unconsumed bytes beyond the limit are refused.
  CapsuleBuffer big;
  const Bytes frame(65'535 + 41, 1);
  const Bytes capsule = encode_capsule(0, frame);
  ASSERT_TRUE(big.append(capsule));
  ASSERT_TRUE(big.append(capsule));
  EXPECT_FALSE(big.append(capsule));
  auto d = big.next_datagram();
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->size(), frame.size());
  EXPECT_TRUE(big.append(capsule));
}

}  // namespace
}  // namespace tervik::tunnel
