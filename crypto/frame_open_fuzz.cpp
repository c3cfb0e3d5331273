// Fuzzes the receive checks of tunnel frames. Input: a sequence of records
//   [op][counter hi][counter lo][length][length bytes]
// op bit 0 clear: the bytes are a raw datagram for the session (mostly stopped before decryption);
// op bit 0 set:   the bytes are the inner header and payload of a frame the relay seals with the given
//                 counter, so decryption passes and the inner header checks and the replay window run;
//                 op bit 1 then flips one bit of the sealed frame first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/tunnel_crypto.hpp"

namespace {

using namespace tervik;
using namespace tervik::crypto;

TransportKeys fixed_keys() {
  TransportKeys k;
  for (std::size_t i = 0; i < 32; ++i) {
    k.initiator_to_responder.data()[i] = static_cast<std::uint8_t>(i);
    k.responder_to_initiator.data()[i] = static_cast<std::uint8_t>(0xA0 ^ i);
  }
  return k;
}

constexpr std::uint64_t kCid = 0x0102030405060708ULL;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TunnelCryptoState service = TunnelCryptoState::for_initiator(kCid, fixed_keys());
  TunnelCryptoState relay = TunnelCryptoState::for_responder(kCid, fixed_keys());
  std::uint8_t frame[wire::kOverhead + 256];
  std::size_t pos = 0;
  while (pos + 4 <= size) {
    const std::uint8_t op = data[pos];
    const std::uint64_t counter = (std::uint64_t{data[pos + 1]} << 8 | data[pos + 2]) * 37;  // spread over the window
    const std::size_t len = std::min<std::size_t>(data[pos + 3], size - pos - 4);
    const std::uint8_t* body = data + pos + 4;
    pos += 4 + len;

    std::size_t n = 0;
    if ((op & 1) == 0) {
      std::memcpy(frame, body, len);
      n = len;
    } else {
      if (len < wire::kInnerHeader) continue;
      store_be64(frame, kCid);
      frame[8] = 0;
      store_be64(frame + 9, counter);
      std::memcpy(frame + wire::kOuterHeader, body, len);
      n = wire::kOuterHeader + len + wire::kTag;
      if (!seal_transport_packet(relay.send, counter, {frame, wire::kOuterHeader}, {frame + wire::kOuterHeader, len},
                                 frame + n - wire::kTag)) {
        std::abort();
      }
      if (op & 2) frame[(op >> 2) % n] ^= static_cast<std::uint8_t>(1u << (op & 7));
    }

    const ReplayWindow before = service.replay;
    auto owned = check_inbound_header(service, {frame, n});
    if (!owned) {
      if (!(service.replay == before)) std::abort();  // a rejected frame never moves the window
      continue;
    }
    if (owned->payload.size() != owned->payload_len || owned->payload_len + wire::kOverhead != n) std::abort();
    if (owned->version != 1 || owned->kind > 7 || owned->path_flags > 0x0F) std::abort();
    // The same frame again is always refused, in place or not.
    if (open_frame_in_place(service, {frame, n})) std::abort();
  }
  return 0;
}
