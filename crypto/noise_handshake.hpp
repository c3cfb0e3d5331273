#pragma once
// Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s (Noise protocol framework, revision 34), both roles:
//   <- s
//   ...
//   -> e, es, s, ss
//   <- e, ee, se, psk
// The service is the initiator; the test relay is the responder. Only the raw split keys leave the
// handshake: the tunnel seals its frames itself, so Noise's transport mode is not used.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "common/bytes.hpp"
#include "common/secure.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/x25519.hpp"

namespace tervik::crypto {

inline constexpr std::string_view kNoiseProtocolName = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t kNoiseKeyLen = 32, kNoiseTagLen = 16;
inline constexpr std::size_t kNoiseMaxMessage = 1024;  // our bound for one handshake message
/// Message 1 without payload: ephemeral key, encrypted static key with tag, payload tag.
inline constexpr std::size_t kNoiseMessage1Overhead = kNoiseKeyLen + (kNoiseKeyLen + kNoiseTagLen) + kNoiseTagLen;
static_assert(kNoiseMessage1Overhead == 96);
/// Message 2 without payload: ephemeral key, payload tag.
inline constexpr std::size_t kNoiseMessage2Overhead = kNoiseKeyLen + kNoiseTagLen;
static_assert(kNoiseMessage2Overhead == 48);

/// The two transport keys of the Split: k1 carries initiator-to-responder traffic, k2 the reverse.
struct TransportKeys {
  Secret<kNoiseKeyLen> initiator_to_responder;
  Secret<kNoiseKeyLen> responder_to_initiator;
};

class NoiseHandshake {
 public:
  enum class Role : std::uint8_t { Initiator, Responder };

  /// Initiator knowing the responder's static key. Errors: InvalidKeyLength for the first of the three
  /// keys (in argument order) that is not 32 bytes.
  [[nodiscard]] static std::expected<NoiseHandshake, CryptoError> initiator(ByteSpan static_private,
                                                                            ByteSpan remote_static_public, ByteSpan psk,
                                                                            ByteSpan prologue = {});
  /// Responder. The PSK is given with set_psk once message 1 has been read (its payload says which
  /// session it is). Errors: InvalidKeyLength.
  [[nodiscard]] static std::expected<NoiseHandshake, CryptoError> responder(ByteSpan static_private,
                                                                            ByteSpan prologue = {});

  NoiseHandshake(NoiseHandshake&&) noexcept = default;
  NoiseHandshake& operator=(NoiseHandshake&&) noexcept = default;

  /// Writes the next message with `payload` into `out`; gives its length. Errors: Noise (not this side's
  /// turn, no PSK yet, message longer than `out`, a refused key); the state is unusable afterwards.
  [[nodiscard]] std::expected<std::size_t, CryptoError> write_message(ByteSpan payload, MutableByteSpan out);
  /// Reads the next message into `payload_out`; gives the payload length. Errors: Noise (wrong length,
  /// authentication failure, wrong turn); the state is unusable afterwards.
  [[nodiscard]] std::expected<std::size_t, CryptoError> read_message(ByteSpan message, MutableByteSpan payload_out);

  /// Responder only: the PSK, before message 2 is written. Errors: InvalidKeyLength.
  [[nodiscard]] std::expected<void, CryptoError> set_psk(ByteSpan psk);

  [[nodiscard]] bool is_complete() const noexcept { return step_ == 2 && !failed_; }
  /// Errors: HandshakeIncomplete before both messages have passed.
  [[nodiscard]] std::expected<TransportKeys, CryptoError> split() const;

  [[nodiscard]] Role role() const noexcept { return role_; }
  [[nodiscard]] const std::array<std::uint8_t, 32>& handshake_hash() const noexcept { return h_; }
  /// The peer's static public key (the responder learns it from message 1).
  [[nodiscard]] const X25519Public& remote_static() const noexcept { return rs_; }

  /// Uses this ephemeral private key instead of a random one (known-answer tests only).
  void set_ephemeral_for_test(const Secret<kNoiseKeyLen>& ephemeral_private) { fixed_e_ = ephemeral_private; }

 private:
  explicit NoiseHandshake(Role role) noexcept : role_(role) {}
  void init_symmetric(ByteSpan prologue);
  void mix_hash(ByteSpan data);
  void mix_key(ByteSpan ikm);
  void mix_key_and_hash(ByteSpan ikm);
  [[nodiscard]] bool mix_dh(const Secret<kNoiseKeyLen>& priv, const X25519Public& pub);
  [[nodiscard]] bool encrypt_and_hash(ByteSpan plain, std::uint8_t* out);
  [[nodiscard]] bool decrypt_and_hash(ByteSpan cipher, std::uint8_t* out);
  void generate_ephemeral();
  std::unexpected<CryptoError> fail(std::string_view text);

  Role role_;
  int step_ = 0;  // messages processed
  bool failed_ = false;
  std::array<std::uint8_t, 32> h_{};
  Secret<32> ck_;
  Secret<32> k_;
  bool has_k_ = false;
  std::uint64_t n_ = 0;
  Secret<kNoiseKeyLen> s_;  // static private
  X25519Public s_pub_{};
  Secret<kNoiseKeyLen> e_;  // ephemeral private
  X25519Public e_pub_{};
  X25519Public rs_{};
  X25519Public re_{};
  Secret<kNoiseKeyLen> psk_;
  bool has_psk_ = false;
  std::optional<Secret<kNoiseKeyLen>> fixed_e_;
};

/// The initiator state after writing message 1.
struct HandshakeInit {
  NoiseHandshake state;
  Bytes message;
  std::uint64_t connection_id = 0;
};

/// An initiator for the relay. Errors: InvalidKeyLength (private key, relay key, PSK, checked in that order).
[[nodiscard]] std::expected<NoiseHandshake, CryptoError> build_noise_initiator(ByteSpan static_private,
                                                                               ByteSpan relay_public, ByteSpan psk);

/// A fresh initiator and message 1, whose payload is the big-endian connection id followed by the session
/// token: 104 + token bytes. Errors: FrameError::Crypto wrapping InvalidKeyLength, or Noise when the
/// message would exceed 1024 bytes.
[[nodiscard]] std::expected<HandshakeInit, FrameError> build_noise_handshake(ByteSpan static_private,
                                                                             ByteSpan relay_public, ByteSpan psk,
                                                                             std::uint64_t connection_id,
                                                                             ByteSpan session_token);

/// Reads the relay's message 2 into the state; its payload is not used. Errors: FrameError::Crypto(Noise);
/// the state is dropped.
[[nodiscard]] std::expected<NoiseHandshake, FrameError> read_noise_reply(NoiseHandshake state, ByteSpan message);

/// The two packet keys. Errors: HandshakeIncomplete.
[[nodiscard]] std::expected<TransportKeys, CryptoError> split_transport_keys(const NoiseHandshake& state);

}  // namespace tervik::crypto
