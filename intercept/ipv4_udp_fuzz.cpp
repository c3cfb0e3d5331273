// Captured packets are outside input: parsing must never read past the bytes, and a parsed datagram must build
// into a reply whose checksums verify and which parses back to the swapped endpoints and the same payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "intercept/ipv4_udp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervik::intercept;
  const tervik::ByteSpan in(data, size);
  const auto parsed = parse_ipv4_udp(in, 7);
  if (!parsed) return 0;
  if (parsed->payload_offset + parsed->payload_length > size) std::abort();
  static tervik::Bytes out(65'535);
  const auto payload = in.subspan(parsed->payload_offset, parsed->payload_length);
  const auto n = build_ipv4_udp(parsed->endpoints, payload, out);
  if (!n) {
    if (payload.size() <= ipv4_udp_wire::kMaxPayload) std::abort();
    return 0;
  }
  const auto back = parse_ipv4_udp(tervik::ByteSpan(out.data(), *n), 7);
  if (!back || back->endpoints.src_port != parsed->endpoints.dst_port ||
      back->endpoints.dst_addr != parsed->endpoints.src_addr || back->payload_length != payload.size() ||
      std::memcmp(out.data() + back->payload_offset, payload.data(), payload.size()) != 0)
    std::abort();
  if (ipv4_header_checksum(tervik::ByteSpan(out.data(), 20)) != 0) std::abort();
  return 0;
}
