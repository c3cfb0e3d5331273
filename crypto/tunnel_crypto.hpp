#pragma once
// Per-session packet protection: sealing and opening tunnel frames, and the ordered checks on every
// received frame. Owned by one session loop; not for concurrent use.
//
// The *_into / *_in_place functions are the packet path: they write into caller buffers and allocate
// nothing. The owning forms (seal_tunnel_frame, check_inbound_header) build exactly one buffer.
#include <cstdint>
#include <expected>
#include <span>

#include "common/bytes.hpp"
#include "crypto/aead.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/noise_handshake.hpp"
#include "crypto/replay_window.hpp"
#include "crypto/tunnel_wire.hpp"

namespace tervik::crypto {

enum class TunnelFrameKind : std::uint8_t { Data = 0, Ping = 1, Pong = 2, Control = 3, Close = 6 };

/// One direction of a session: a ChaCha20-Poly1305 key and the nonce prefix of that direction.
struct PacketCipher {
  ChaChaPoly aead;
  std::uint32_t nonce_prefix = 0;

  PacketCipher() = default;
  PacketCipher(const AeadKey& key, std::uint32_t prefix) : aead(key), nonce_prefix(prefix) {}
  [[nodiscard]] AeadNonce nonce(std::uint64_t counter) const noexcept {
    AeadNonce n;
    store_be32(n.data(), nonce_prefix);
    store_be64(n.data() + wire::kNoncePrefix, counter);
    return n;
  }
};

/// The clear outer header.
struct TunnelHeader {
  std::uint64_t connection_id = 0;
  std::uint8_t key_epoch = 0;
  std::uint64_t counter = 0;
};

/// The fields of the encrypted inner header that the sender chooses (payload_len follows the payload).
struct InnerFields {
  std::uint8_t kind = 0;  // low nibble of byte 17 (TunnelFrameKind values and the unnamed 4, 5, 7)
  std::uint8_t path_flags = 0;
  std::uint16_t path_id = 0;
  std::uint16_t reserved = 0;
};

/// A received frame that passed every check. In the view form (`Payload` = ByteSpan) `payload` points into the
/// datagram; the owning form holds its own copy.
template <class Payload>
struct BasicOpenedFrame {
  Payload payload;
  std::uint64_t connection_id = 0;
  std::uint64_t counter = 0;
  std::uint8_t key_epoch = 0;
  std::uint16_t path_id = 0;
  std::uint16_t reserved = 0;
  std::uint16_t payload_len = 0;
  std::uint8_t version = 0;
  std::uint8_t path_flags = 0;
  std::uint8_t kind = 0;
};
using OpenedFrameView = BasicOpenedFrame<ByteSpan>;
using OpenedFrame = BasicOpenedFrame<Bytes>;

/// A session's packet protection: receive window, connection id, send counter, the two directions and
/// the key epoch (always 0: there is no rekeying). The keys are wiped when the state is destroyed.
struct TunnelCryptoState {
  ReplayWindow replay;
  std::uint64_t connection_id = 0;
  std::uint64_t send_counter = 0;
  PacketCipher send;
  PacketCipher receive;
  std::uint8_t key_epoch = 0;

  /// The service's side: sends with k1 (prefix 0), receives with k2 (prefix 1).
  [[nodiscard]] static TunnelCryptoState for_initiator(std::uint64_t connection_id, const TransportKeys& keys);
  /// The relay's side (the test relay): sends with k2 (prefix 1), receives with k1 (prefix 0).
  [[nodiscard]] static TunnelCryptoState for_responder(std::uint64_t connection_id, const TransportKeys& keys);
};

/// ChaCha20-Poly1305 in place with the nonce (cipher prefix, counter). Errors: DecryptionFailed.
[[nodiscard]] std::expected<void, CryptoError> seal_transport_packet(PacketCipher& cipher, std::uint64_t counter,
                                                                     ByteSpan associated_data, MutableByteSpan buffer,
                                                                     std::uint8_t* tag);
[[nodiscard]] std::expected<void, CryptoError> open_transport_packet(PacketCipher& cipher, std::uint64_t counter,
                                                                     ByteSpan associated_data,
                                                                     MutableByteSpan ciphertext,
                                                                     const std::uint8_t* tag);

/// Writes one sealed frame (payload + 41 bytes) into `out`, which must hold that many bytes; gives its
/// length. `payload` may already sit at out + 25 (then it is not copied); otherwise it must not overlap `out`. Errors:
/// DecryptionFailed when the AEAD fails or the payload exceeds 65,535 bytes (its length field is 16 bits). The caller
/// drops the frame.
[[nodiscard]] std::expected<std::size_t, CryptoError> seal_tunnel_frame_into(const TunnelHeader& header,
                                                                             const InnerFields& inner, ByteSpan payload,
                                                                             PacketCipher& send_cipher,
                                                                             MutableByteSpan out) noexcept;
/// The same in one buffer allocated at exactly payload + 41 bytes.
[[nodiscard]] std::expected<Bytes, CryptoError> seal_tunnel_frame(const TunnelHeader& header, const InnerFields& inner,
                                                                  ByteSpan payload, PacketCipher& send_cipher);

/// Frame makers of the session loop: each consumes the next send counter (even if sealing then fails).
[[nodiscard]] std::expected<std::size_t, CryptoError> seal_frame_into(TunnelCryptoState& state,
                                                                      const InnerFields& inner, ByteSpan payload,
                                                                      MutableByteSpan out) noexcept;
[[nodiscard]] std::expected<Bytes, CryptoError> make_data_frame(TunnelCryptoState& state, std::uint16_t path_id,
                                                                std::uint8_t path_flags, ByteSpan datagram);
[[nodiscard]] std::expected<Bytes, CryptoError> make_ping_frame(TunnelCryptoState& state, std::uint16_t path_id,
                                                                const std::array<std::uint8_t, 8>& payload);
[[nodiscard]] std::expected<Bytes, CryptoError> make_pong_frame(TunnelCryptoState& state, std::uint16_t path_id,
                                                                const std::array<std::uint8_t, 8>& payload);
[[nodiscard]] std::expected<Bytes, CryptoError> make_keepalive_frame(TunnelCryptoState& state, std::uint16_t path_id);
[[nodiscard]] std::expected<Bytes, CryptoError> make_close_frame(TunnelCryptoState& state);

/// Opens `datagram` in place after every receive check, in order, and records its counter.
/// Errors (caller drops the datagram; the state is unchanged):
///   FrameTooShort (below 17), ConnectionIdMismatch, KeyEpochMismatch, Crypto(ReplayTooOld / ReplayDuplicate)
///   for a counter already behind or seen, FrameTooShort (below 41), Crypto(DecryptionFailed),
///   Protocol(UnsupportedVersion / ReservedFlagsNonZero / UnknownPacketType), PayloadLengthMismatch.
/// The datagram's bytes from 17 on are overwritten with plaintext whether or not the checks pass.
[[nodiscard]] std::expected<OpenedFrameView, FrameError> open_frame_in_place(TunnelCryptoState& state,
                                                                             MutableByteSpan datagram) noexcept;
/// The same without touching `bytes`, giving an owned copy of the payload.
[[nodiscard]] std::expected<OpenedFrame, FrameError> check_inbound_header(TunnelCryptoState& state, ByteSpan bytes);

/// Checks 41-byte minimum to payload length (decryption and the inner header) with `receive_cipher`; no
/// connection, epoch or replay checks. Errors as above from FrameTooShort (41) on.
[[nodiscard]] std::expected<OpenedFrame, FrameError> open_datagram(ByteSpan bytes, PacketCipher& receive_cipher);

}  // namespace tervik::crypto
