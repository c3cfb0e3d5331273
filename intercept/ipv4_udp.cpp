#include "intercept/ipv4_udp.hpp"

#include <cstring>

#include "common/inet_checksum.hpp"

namespace tervik::intercept {

std::optional<ParsedDatagram> parse_ipv4_udp(ByteSpan p, std::uint32_t value) noexcept {
  using namespace ipv4_udp_wire;
  if (p.size() < kHeaders) return std::nullopt;
  if ((p[0] >> 4) != 4) return std::nullopt;
  if (p[9] != kProtocolUdp) return std::nullopt;
  const std::size_t h = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (h < kIpv4Header) return std::nullopt;
  if (p.size() < h + kUdpHeader) return std::nullopt;
  const std::size_t u = load_be16(p.data() + h + 4);
  if (u < kUdpHeader || h + u > p.size()) return std::nullopt;
  ParsedDatagram d;
  d.endpoints.value = value;
  std::memcpy(d.endpoints.src_addr.data(), p.data() + 12, 4);
  std::memcpy(d.endpoints.dst_addr.data(), p.data() + 16, 4);
  d.endpoints.src_port = load_be16(p.data() + h);
  d.endpoints.dst_port = load_be16(p.data() + h + 2);
  d.payload_offset = h + kUdpHeader;
  d.payload_length = u - kUdpHeader;
  return d;
}

std::uint16_t ipv4_header_checksum(ByteSpan header) noexcept {
  return inet_checksum_fold(inet_checksum_add(0, header.data(), header.size()));
}

std::uint16_t udp_checksum(const Ipv4Bytes& src, const Ipv4Bytes& dst, ByteSpan udp) noexcept {
  return udp_ipv4_checksum(src.data(), dst.data(), udp);
}

std::expected<std::size_t, BuildFailure> build_ipv4_udp(const EndpointRecord& r, ByteSpan payload,
                                                        MutableByteSpan out) noexcept {
  using namespace ipv4_udp_wire;
  if (payload.size() > kMaxPayload) return std::unexpected(BuildFailure{BuildError::PayloadTooLarge, 0});
  const std::size_t n = payload.size() + kHeaders;
  if (out.size() < n) return std::unexpected(BuildFailure{BuildError::NoBuffer, n});
  std::uint8_t* p = out.data();
  p[0] = 0x45;
  p[1] = 0;
  store_be16(p + 2, static_cast<std::uint16_t>(n));
  store_be16(p + 4, 0);  // identification
  store_be16(p + 6, 0);  // flags and fragment offset
  p[8] = kTtl;
  p[9] = kProtocolUdp;
  store_be16(p + 10, 0);
  std::memcpy(p + 12, r.dst_addr.data(), 4);
  std::memcpy(p + 16, r.src_addr.data(), 4);
  store_be16(p + 10, ipv4_header_checksum({p, kIpv4Header}));
  std::uint8_t* u = p + kIpv4Header;
  store_be16(u, r.dst_port);
  store_be16(u + 2, r.src_port);
  store_be16(u + 4, static_cast<std::uint16_t>(payload.size() + kUdpHeader));
  store_be16(u + 6, 0);
  if (!payload.empty()) std::memcpy(u + kUdpHeader, payload.data(), payload.size());
  store_be16(u + 6, udp_checksum(r.dst_addr, r.src_addr, {u, payload.size() + kUdpHeader}));
  return n;
}

}  // namespace tervik::intercept
