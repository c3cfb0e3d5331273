#pragma once
// Raw IPv4/UDP datagrams: reading the addresses, ports and payload of a captured packet, and building the reverse
// datagram of a flow with both checksums filled in (replies are injected with valid checksums, so the stack
// accepts them without recomputing).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "common/bytes.hpp"

namespace tervik::intercept {

namespace ipv4_udp_wire {
inline constexpr std::size_t kIpv4Header = 20, kUdpHeader = 8;
inline constexpr std::size_t kHeaders = kIpv4Header + kUdpHeader;
static_assert(kHeaders == 28);
inline constexpr std::size_t kMaxDatagram = 65535;
inline constexpr std::size_t kMaxPayload = kMaxDatagram - kHeaders;
static_assert(kMaxPayload == 65507);
inline constexpr std::uint8_t kProtocolUdp = 17;
inline constexpr std::uint8_t kTtl = 64;
}  // namespace ipv4_udp_wire

using Ipv4Bytes = std::array<std::uint8_t, 4>;  // network order

/// One end-to-end record of a datagram: the flow key's layout (value is the interface index there).
struct EndpointRecord {
  std::uint32_t value = 0;
  Ipv4Bytes src_addr{};
  std::uint16_t src_port = 0;  // host order
  Ipv4Bytes dst_addr{};
  std::uint16_t dst_port = 0;  // host order
  friend bool operator==(const EndpointRecord&, const EndpointRecord&) = default;
};

struct ParsedDatagram {
  EndpointRecord endpoints;
  std::size_t payload_offset = 0;
  std::size_t payload_length = 0;
};

/// Reads an IPv4/UDP packet. Nothing for anything shorter than 28 bytes, not IPv4, not UDP, a header length below
/// 20, or a UDP length below 8 or past the bytes present. The IPv4 total length, fragment fields and checksums are
/// not examined; bytes after the UDP length are ignored.
[[nodiscard]] std::optional<ParsedDatagram> parse_ipv4_udp(ByteSpan packet, std::uint32_t value) noexcept;

enum class BuildError : std::uint8_t { PayloadTooLarge, NoBuffer };
struct BuildFailure {
  BuildError error;
  std::size_t needed = 0;  // for NoBuffer: the datagram's length
};

/// Writes the reverse datagram of `record` (from its destination to its source) into `out`.
/// Errors (caller action): PayloadTooLarge (over 65,507 bytes) — count and drop; NoBuffer — flush and retry with
/// `needed` bytes of room.
[[nodiscard]] std::expected<std::size_t, BuildFailure> build_ipv4_udp(const EndpointRecord& record, ByteSpan payload,
                                                                      MutableByteSpan out) noexcept;

/// RFC 791 header checksum over `header` (its checksum field must read 0).
[[nodiscard]] std::uint16_t ipv4_header_checksum(ByteSpan header) noexcept;
/// RFC 768 checksum of a UDP header + payload with the pseudo-header; 0 is returned as 0xFFFF.
[[nodiscard]] std::uint16_t udp_checksum(const Ipv4Bytes& src, const Ipv4Bytes& dst, ByteSpan udp) noexcept;

}  // namespace tervik::intercept
