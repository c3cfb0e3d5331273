#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/base64.hpp"
#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/hex.hpp"
#include "common/secure.hpp"
#include "common/sha256.hpp"
#include "common/siphash.hpp"

namespace tervik {
namespace {

ByteSpan as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(Hex, RoundTripAndRejections) {
  const Bytes b{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(b), "000fa0ff");
  EXPECT_EQ(from_hex("000FA0ff"), b);
  EXPECT_EQ(from_hex(""), Bytes{});
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_FALSE(from_hex(" 0"));
  EXPECT_TRUE(is_lower_hex("0a"));
  EXPECT_FALSE(is_lower_hex("0A"));
  EXPECT_FALSE(is_lower_hex(""));
}

TEST(Base64, CanonicalOnly) {
  struct Row {
    const char* text;
    std::optional<std::string> decoded;
  };
  const Row rows[] = {
      {"", std::string{}},      {"Zg==", "f"},          {"Zm8=", "fo"},        {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},     {"Zh==", std::nullopt},  // non-zero unused bits
      {"Zm9=", std::nullopt},   {"Zg=", std::nullopt},   {"Zg", std::nullopt}, {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt}, {"Zm9v\n", std::nullopt}, {"Zm-v", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto got = base64_decode(r.text);
    ASSERT_EQ(got.has_value(), r.decoded.has_value());
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *r.decoded);
      EXPECT_EQ(base64_encode(*got), r.text);
    }
  }
}

// The decoders are libsodium's strict ones; these are the inputs a looser decoder (ignored characters, the
// URL-safe alphabet, text after the end, bytes above 0x7F) would let through.
TEST(Base64, RefusesWhatLooserDecodersAccept) {
  using namespace std::string_literals;
  const std::string refused[] = {"Zm9v\0"s, "Zm9v\0AAA"s, "Zg==\0"s,   "Zm_v",      "Zm9v ",          " Zm9v",
                                 "Zm\r\n9v", "Zg=v",        "====",       "Zm9vY",     "Zm9v=",          "Zm9vYg=",
                                 "Zm9vYg===", "\xc3\xa9" "AA", "AA\xff" "A", "\x80" "AAA"};
  for (const auto& text : refused) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(base64_decode(text));
  }
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Hex, RefusesWhatLooserDecodersAccept) {
  using namespace std::string_literals;
  const std::string refused[] = {"0a\0b"s, "0a:b", "0a b", "0x0a", "0a0", "g0", "\xc3\xa9"};
  for (const auto& text : refused) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(from_hex(text));
  }
  std::array<std::uint8_t, 2> two{};
  EXPECT_FALSE(from_hex_into("0a0b0c", two));
  EXPECT_FALSE(from_hex_into("0a", two));
  EXPECT_TRUE(from_hex_into("0AfF", two));
  EXPECT_EQ(two, (std::array<std::uint8_t, 2>{0x0a, 0xff}));
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(as_bytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update(as_bytes("a"));
  h.update(as_bytes("bc"));
  EXPECT_EQ(h.finish(), sha256(as_bytes("abc")));
}

TEST(SipHash, ReferenceVectors) {
  SipKey key;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  Bytes msg;
  // Vectors of the SipHash reference implementation (2-4), which shares all code with 1-3 but the round counts.
  EXPECT_EQ(siphash24(key, msg), 0x726fdb47dd0e0e31ULL);
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(siphash24(key, msg), 0xa129ca6149be45e5ULL);
  EXPECT_NE(siphash13(key, msg), siphash24(key, msg));
}

TEST(Secure, CompareAndWipe) {
  EXPECT_TRUE(constant_time_equal(std::string_view("token-1"), std::string_view("token-1")));
  EXPECT_FALSE(constant_time_equal(std::string_view("token-1"), std::string_view("token-2")));
  EXPECT_FALSE(constant_time_equal(std::string_view("token"), std::string_view("token-1")));
  Secret<4> s(std::array<std::uint8_t, 4>{1, 2, 3, 4});
  s.wipe();
  EXPECT_EQ(s.bytes(), (std::array<std::uint8_t, 4>{}));
  SecretString t("abc");
  SecretString moved(std::move(t));
  EXPECT_TRUE(moved.equals("abc"));
  EXPECT_TRUE(t.empty());  // NOLINT(bugprone-use-after-move): the moved-from value is wiped on purpose
  const auto a = random_array<32>();
  const auto b = random_array<32>();
  EXPECT_NE(a, b);
}

TEST(Clock, PerfTicksToNanoseconds) {
  EXPECT_EQ(perf_ticks_to_ns(100, 100), 0u);
  EXPECT_EQ(perf_ticks_to_ns(200, 100), 0u);
  EXPECT_EQ(perf_ticks_to_ns(0, 12'345), 1'234'500u);
  EXPECT_EQ(perf_ticks_to_ns(0, 3, 3), 1'000'000'000u);
  // No overflow in the multiplication for large tick counts.
  EXPECT_EQ(perf_ticks_to_ns(0, 1'000'000'000'000'000), 100'000'000'000'000'000u);
  EXPECT_EQ(perf_ticks_to_ns(0, INT64_MAX), UINT64_MAX);  // saturates
  const auto t0 = perf_counter_now();
  EXPECT_LE(t0, perf_counter_now());
  EXPECT_GT(unix_ms_now(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace tervik
