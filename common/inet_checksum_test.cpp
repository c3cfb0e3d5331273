#include "common/inet_checksum.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tervik {
namespace {

TEST(InetChecksum, KnownSumsAndOddLengths) {
  // RFC 1071's worked example: the words 0001 f203 f4f5 f6f7 sum to 2ddf0, fold to ddf2.
  constexpr std::array<std::uint8_t, 8> example = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  static_assert(inet_checksum_add(0, example.data(), example.size()) == 0x2ddf0);
  EXPECT_EQ(inet_checksum_fold(inet_checksum_add(0, example.data(), example.size())), 0x220d);
  // An odd last byte counts as the high byte of a word.
  constexpr std::array<std::uint8_t, 3> odd = {0x12, 0x34, 0x56};
  EXPECT_EQ(inet_checksum_add(0, odd.data(), odd.size()), 0x1234u + 0x5600u);
  EXPECT_EQ(inet_checksum_fold(0), 0xffff);
}

TEST(InetChecksum, UdpDatagramChecksumVerifiesAndNeverSendsZero) {
  constexpr std::array<std::uint8_t, 4> src = {192, 0, 2, 1}, dst = {198, 51, 100, 7};
  std::array<std::uint8_t, 11> udp = {0x30, 0x39, 0x00, 0x35, 0x00, 0x0b, 0x00, 0x00, 'a', 'b', 'c'};
  const std::uint16_t c = udp_ipv4_checksum(src.data(), dst.data(), udp);
  ASSERT_NE(c, 0);
  store_be16(udp.data() + 6, c);
  // With its checksum in place the datagram sums to zero under the same pseudo-header.
  EXPECT_EQ(inet_checksum_fold(
                inet_checksum_add(udp_ipv4_pseudo_sum(src.data(), dst.data(), udp.size()), udp.data(), udp.size())),
            0);
}

}  // namespace
}  // namespace tervik
