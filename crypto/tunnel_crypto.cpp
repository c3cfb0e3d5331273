#include "crypto/tunnel_crypto.hpp"

#include <algorithm>
#include <cstring>

namespace tervik::crypto {
namespace {

using namespace wire;

PacketCipher cipher_from(const Secret<kNoiseKeyLen>& key, std::uint32_t prefix) {
  return PacketCipher(AeadKey(key.bytes()), prefix);
}

// The frame reader applies the header codec's checks in its order, but names them after what they
// guard in a frame: a kind nibble above 7 is a reserved-bits fault and high path-flag bits an unknown
// type.
std::expected<PacketHeader, ProtocolError> check_inner_header(const std::uint8_t* plain) noexcept {
  auto h = decode_packet_header({plain, kInnerHeader});
  if (h) return h;
  if (auto* t = std::get_if<ProtocolError::UnknownPacketType>(&h.error().value)) {
    return std::unexpected(ProtocolError{ProtocolError::ReservedFlagsNonZero{t->packet_type}});
  }
  if (auto* r = std::get_if<ProtocolError::ReservedFlagsNonZero>(&h.error().value)) {
    return std::unexpected(ProtocolError{ProtocolError::UnknownPacketType{r->reserved}});
  }
  return h;
}

struct Outer {
  std::uint64_t connection_id;
  std::uint8_t key_epoch;
  std::uint64_t counter;
};

// Receive checks 1 to 5: everything that can be decided before decryption.
std::expected<Outer, FrameError> outer_checks(const TunnelCryptoState& state, ByteSpan bytes) noexcept {
  if (bytes.size() < kOuterHeader) return std::unexpected(FrameError::frame_too_short(bytes.size(), kOuterHeader));
  const Outer o{load_be64(bytes.data() + kConnectionIdOffset), bytes[kKeyEpochOffset],
                load_be64(bytes.data() + kCounterOffset)};
  if (o.connection_id != state.connection_id) {
    return std::unexpected(FrameError::connection_id_mismatch(state.connection_id, o.connection_id));
  }
  if (o.key_epoch != state.key_epoch)
    return std::unexpected(FrameError::key_epoch_mismatch(state.key_epoch, o.key_epoch));
  if (auto ok = state.replay.check(o.counter); !ok) return std::unexpected(FrameError::from_crypto(ok.error()));
  if (bytes.size() < kOverhead) return std::unexpected(FrameError::frame_too_short(bytes.size(), kOverhead));
  return o;
}

// Checks 6 to 10: decrypt into (header_out, payload_out) and check the inner header.
std::expected<PacketHeader, FrameError> decrypt_checks(PacketCipher& cipher, std::uint64_t counter, ByteSpan bytes,
                                                       std::uint8_t* header_out, std::uint8_t* payload_out) noexcept {
  const std::size_t payload = bytes.size() - kOverhead;
  const ByteSpan ad = bytes.first(kOuterHeader);
  const ByteSpan enc_header = bytes.subspan(kOuterHeader, kInnerHeader);
  const ByteSpan enc_payload = bytes.subspan(kPayloadOffset, payload);
  if (!cipher.aead.open_to(cipher.nonce(counter), ad, enc_header, header_out, enc_payload, payload_out,
                           bytes.data() + bytes.size() - kTag)) {
    return std::unexpected(FrameError::from_crypto(CryptoError::decryption_failed()));
  }
  auto h = check_inner_header(header_out);
  if (!h) return std::unexpected(FrameError::from_protocol(std::move(h.error())));
  if (h->payload_len != payload) return std::unexpected(FrameError::payload_length_mismatch(h->payload_len, payload));
  return *h;
}

template <class Frame>
void fill(Frame& f, const Outer& o, const PacketHeader& h) noexcept {
  f.connection_id = o.connection_id;
  f.counter = o.counter;
  f.key_epoch = o.key_epoch;
  f.path_id = h.param;
  f.reserved = h.extra;
  f.payload_len = h.payload_len;
  f.version = h.version;
  f.path_flags = h.flags;
  f.kind = h.packet_type;
}

}  // namespace

TunnelCryptoState TunnelCryptoState::for_initiator(std::uint64_t connection_id, const TransportKeys& keys) {
  TunnelCryptoState s;
  s.connection_id = connection_id;
  s.send = cipher_from(keys.initiator_to_responder, kPrefixServiceToRelay);
  s.receive = cipher_from(keys.responder_to_initiator, kPrefixRelayToService);
  return s;
}

TunnelCryptoState TunnelCryptoState::for_responder(std::uint64_t connection_id, const TransportKeys& keys) {
  TunnelCryptoState s;
  s.connection_id = connection_id;
  s.send = cipher_from(keys.responder_to_initiator, kPrefixRelayToService);
  s.receive = cipher_from(keys.initiator_to_responder, kPrefixServiceToRelay);
  return s;
}

std::expected<void, CryptoError> seal_transport_packet(PacketCipher& cipher, std::uint64_t counter,
                                                       ByteSpan associated_data, MutableByteSpan buffer,
                                                       std::uint8_t* tag) {
  if (!cipher.aead.seal(cipher.nonce(counter), associated_data, buffer, tag)) {
    return std::unexpected(CryptoError::decryption_failed());
  }
  return {};
}

std::expected<void, CryptoError> open_transport_packet(PacketCipher& cipher, std::uint64_t counter,
                                                       ByteSpan associated_data, MutableByteSpan ciphertext,
                                                       const std::uint8_t* tag) {
  if (!cipher.aead.open(cipher.nonce(counter), associated_data, ciphertext, tag)) {
    return std::unexpected(CryptoError::decryption_failed());
  }
  return {};
}

std::expected<std::size_t, CryptoError> seal_tunnel_frame_into(const TunnelHeader& header, const InnerFields& inner,
                                                               ByteSpan payload, PacketCipher& send_cipher,
                                                               MutableByteSpan out) noexcept {
  const std::size_t total = payload.size() + kOverhead;
  if (payload.size() > kMaxPayload || out.size() < total) return std::unexpected(CryptoError::decryption_failed());
  std::uint8_t* p = out.data();
  store_be64(p + kConnectionIdOffset, header.connection_id);
  p[kKeyEpochOffset] = header.key_epoch;
  store_be64(p + kCounterOffset, header.counter);
  const auto inner_bytes =
      encode_packet_header(PacketHeader{kVersion, static_cast<std::uint8_t>(inner.kind & 0x0F), inner.path_flags,
                                        inner.path_id, inner.reserved, static_cast<std::uint16_t>(payload.size())});
  std::copy(inner_bytes.begin(), inner_bytes.end(), p + kVersionKindOffset);
  // The payload is copied into place so that header and payload are encrypted by one library call, which
  // costs more than the copy.
  if (payload.data() != p + kPayloadOffset && !payload.empty())
    std::memcpy(p + kPayloadOffset, payload.data(), payload.size());
  if (!send_cipher.aead.seal_to(send_cipher.nonce(header.counter), {p, kOuterHeader}, {p + kOuterHeader, kInnerHeader},
                                p + kOuterHeader, {p + kPayloadOffset, payload.size()}, p + kPayloadOffset,
                                p + total - kTag)) {
    return std::unexpected(CryptoError::decryption_failed());
  }
  return total;
}

std::expected<Bytes, CryptoError> seal_tunnel_frame(const TunnelHeader& header, const InnerFields& inner,
                                                    ByteSpan payload, PacketCipher& send_cipher) {
  if (payload.size() > kMaxPayload) return std::unexpected(CryptoError::decryption_failed());
  Bytes frame(payload.size() + kOverhead);
  auto n = seal_tunnel_frame_into(header, inner, payload, send_cipher, frame);
  if (!n) return std::unexpected(n.error());
  return frame;
}

std::expected<std::size_t, CryptoError> seal_frame_into(TunnelCryptoState& state, const InnerFields& inner,
                                                        ByteSpan payload, MutableByteSpan out) noexcept {
  const std::uint64_t counter = state.send_counter++;
  return seal_tunnel_frame_into({state.connection_id, state.key_epoch, counter}, inner, payload, state.send, out);
}

namespace {
std::expected<Bytes, CryptoError> make_frame(TunnelCryptoState& state, const InnerFields& inner, ByteSpan payload) {
  const std::uint64_t counter = state.send_counter++;
  return seal_tunnel_frame({state.connection_id, state.key_epoch, counter}, inner, payload, state.send);
}
constexpr std::uint8_t kind_of(TunnelFrameKind k) noexcept {
  return static_cast<std::uint8_t>(k);
}
}  // namespace

std::expected<Bytes, CryptoError> make_data_frame(TunnelCryptoState& state, std::uint16_t path_id,
                                                  std::uint8_t path_flags, ByteSpan datagram) {
  return make_frame(state, {kind_of(TunnelFrameKind::Data), path_flags, path_id, 0}, datagram);
}
std::expected<Bytes, CryptoError> make_ping_frame(TunnelCryptoState& state, std::uint16_t path_id,
                                                  const std::array<std::uint8_t, 8>& payload) {
  return make_frame(state, {kind_of(TunnelFrameKind::Ping), 0, path_id, 0}, payload);
}
std::expected<Bytes, CryptoError> make_pong_frame(TunnelCryptoState& state, std::uint16_t path_id,
                                                  const std::array<std::uint8_t, 8>& payload) {
  return make_frame(state, {kind_of(TunnelFrameKind::Pong), 0, path_id, 0}, payload);
}
std::expected<Bytes, CryptoError> make_keepalive_frame(TunnelCryptoState& state, std::uint16_t path_id) {
  return make_frame(state, {kind_of(TunnelFrameKind::Control), 0, path_id, 0}, {});
}
std::expected<Bytes, CryptoError> make_close_frame(TunnelCryptoState& state) {
  return make_frame(state, {kind_of(TunnelFrameKind::Close), 0, 0, 0}, {});
}

std::expected<OpenedFrameView, FrameError> open_frame_in_place(TunnelCryptoState& state,
                                                               MutableByteSpan datagram) noexcept {
  auto outer = outer_checks(state, datagram);
  if (!outer) return std::unexpected(std::move(outer.error()));
  std::uint8_t* header = datagram.data() + kOuterHeader;
  std::uint8_t* payload = datagram.data() + kPayloadOffset;
  auto h = decrypt_checks(state.receive, outer->counter, datagram, header, payload);
  if (!h) return std::unexpected(std::move(h.error()));
  if (auto ok = state.replay.accept(outer->counter); !ok) return std::unexpected(FrameError::from_crypto(ok.error()));
  OpenedFrameView v;
  fill(v, *outer, *h);
  v.payload = {payload, h->payload_len};
  return v;
}

std::expected<OpenedFrame, FrameError> check_inbound_header(TunnelCryptoState& state, ByteSpan bytes) {
  auto outer = outer_checks(state, bytes);
  if (!outer) return std::unexpected(std::move(outer.error()));
  std::array<std::uint8_t, kInnerHeader> header{};
  Bytes payload(bytes.size() - kOverhead);
  auto h = decrypt_checks(state.receive, outer->counter, bytes, header.data(), payload.data());
  if (!h) return std::unexpected(std::move(h.error()));
  if (auto ok = state.replay.accept(outer->counter); !ok) return std::unexpected(FrameError::from_crypto(ok.error()));
  OpenedFrame f;
  fill(f, *outer, *h);
  f.payload = std::move(payload);
  return f;
}

std::expected<OpenedFrame, FrameError> open_datagram(ByteSpan bytes, PacketCipher& receive_cipher) {
  if (bytes.size() < kOverhead) return std::unexpected(FrameError::frame_too_short(bytes.size(), kOverhead));
  const Outer o{load_be64(bytes.data() + kConnectionIdOffset), bytes[kKeyEpochOffset],
                load_be64(bytes.data() + kCounterOffset)};
  std::array<std::uint8_t, kInnerHeader> header{};
  Bytes payload(bytes.size() - kOverhead);
  auto h = decrypt_checks(receive_cipher, o.counter, bytes, header.data(), payload.data());
  if (!h) return std::unexpected(std::move(h.error()));
  OpenedFrame f;
  fill(f, o, *h);
  f.payload = std::move(payload);
  return f;
}

}  // namespace tervik::crypto
