#pragma once
// The Internet checksum (RFC 1071) of IPv4 headers and UDP datagrams, for every place that builds or checks a
// packet by hand.
#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"

namespace tervik {

/// Adds `n` bytes as 16-bit big-endian words to a running sum; an odd last byte is padded with a zero byte.
/// A sum over one IPv4 packet cannot overflow.
[[nodiscard]] constexpr std::uint32_t inet_checksum_add(std::uint32_t sum, const std::uint8_t* p,
                                                        std::size_t n) noexcept {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += load_be16(p + i);
  if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1]) << 8;
  return sum;
}

/// The checksum of a running sum: the carries folded in, then the one's complement. A sum over bytes that hold
/// their own correct checksum gives 0.
[[nodiscard]] constexpr std::uint16_t inet_checksum_fold(std::uint32_t sum) noexcept {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

/// The running sum of the IPv4 pseudo-header of a UDP datagram: source and destination (4 bytes each, network
/// order), protocol 17 and the UDP length.
[[nodiscard]] constexpr std::uint32_t udp_ipv4_pseudo_sum(const std::uint8_t* src, const std::uint8_t* dst,
                                                          std::size_t udp_length) noexcept {
  return inet_checksum_add(inet_checksum_add(0, src, 4), dst, 4) + 17 + static_cast<std::uint32_t>(udp_length);
}

/// The UDP checksum of `udp` (header with a zero checksum field, then payload) under the pseudo-header of `src`
/// and `dst`; 0 is sent as 0xffff, since 0 means "no checksum".
[[nodiscard]] constexpr std::uint16_t udp_ipv4_checksum(const std::uint8_t* src, const std::uint8_t* dst,
                                                        ByteSpan udp) noexcept {
  const std::uint16_t c =
      inet_checksum_fold(inet_checksum_add(udp_ipv4_pseudo_sum(src, dst, udp.size()), udp.data(), udp.size()));
  return c == 0 ? 0xffff : c;
}

}  // namespace tervik
