#include "crypto/noise_handshake.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/aead.hpp"
#include "crypto/blake2s.hpp"
#include "crypto/keypair.hpp"

namespace tervik::crypto {
namespace {

ByteSpan name_bytes() noexcept {
  return {reinterpret_cast<const std::uint8_t*>(kNoiseProtocolName.data()), kNoiseProtocolName.size()};
}

// Noise's ChaChaPoly nonce: 32 zero bits, then the 64-bit counter little-endian.
AeadNonce noise_nonce(std::uint64_t n) noexcept {
  AeadNonce nonce{};
  store_le64(nonce.data() + 4, n);
  return nonce;
}

template <std::size_t N>
bool load_key(ByteSpan in, Secret<N>& out) noexcept {
  if (in.size() != N) return false;
  std::copy(in.begin(), in.end(), out.data());
  return true;
}

}  // namespace

std::unexpected<CryptoError> NoiseHandshake::fail(std::string_view text) {
  failed_ = true;
  e_.wipe();
  k_.wipe();
  ck_.wipe();
  return std::unexpected(CryptoError::noise(std::string(text)));
}

void NoiseHandshake::init_symmetric(ByteSpan prologue) {
  // The protocol name is longer than the hash, so h = HASH(name).
  static_assert(kNoiseProtocolName.size() > 32);
  h_ = blake2s({name_bytes()});
  std::copy(h_.begin(), h_.end(), ck_.data());
  has_k_ = false;
  n_ = 0;
  mix_hash(prologue);
}

void NoiseHandshake::mix_hash(ByteSpan data) {
  h_ = blake2s({h_, data});
}

void NoiseHandshake::mix_key(ByteSpan ikm) {
  HkdfOutputs o = hkdf_blake2s(ck_.span(), ikm, 2);
  ck_ = o.out[0];
  k_ = o.out[1];
  has_k_ = true;
  n_ = 0;
}

void NoiseHandshake::mix_key_and_hash(ByteSpan ikm) {
  HkdfOutputs o = hkdf_blake2s(ck_.span(), ikm, 3);
  ck_ = o.out[0];
  mix_hash(o.out[1].span());
  k_ = o.out[2];
  has_k_ = true;
  n_ = 0;
}

bool NoiseHandshake::mix_dh(const Secret<kNoiseKeyLen>& priv, const X25519Public& pub) {
  auto shared = x25519_shared(priv, pub);
  if (!shared) return false;
  mix_key(shared->span());
  return true;
}

bool NoiseHandshake::encrypt_and_hash(ByteSpan plain, std::uint8_t* out) {
  if (!has_k_) {
    std::memmove(out, plain.data(), plain.size());
    mix_hash({out, plain.size()});
    return true;
  }
  ChaChaPoly aead(k_);
  if (!aead.seal_to(noise_nonce(n_), h_, plain, out, out + plain.size())) return false;
  ++n_;
  mix_hash({out, plain.size() + kNoiseTagLen});
  return true;
}

bool NoiseHandshake::decrypt_and_hash(ByteSpan cipher, std::uint8_t* out) {
  if (!has_k_) {
    std::memmove(out, cipher.data(), cipher.size());
    mix_hash(cipher);
    return true;
  }
  if (cipher.size() < kNoiseTagLen) return false;
  const std::size_t body = cipher.size() - kNoiseTagLen;
  ChaChaPoly aead(k_);
  // The hash covers the ciphertext, so take it before the (possibly in-place) decryption.
  const auto next_h = blake2s({h_, cipher});
  if (!aead.open_to(noise_nonce(n_), h_, cipher.first(body), out, {}, nullptr, cipher.data() + body)) return false;
  ++n_;
  h_ = next_h;
  return true;
}

void NoiseHandshake::generate_ephemeral() {
  if (fixed_e_) {
    e_ = *fixed_e_;
  } else {
    random_bytes(e_.span());
  }
  e_pub_ = derive_public_key(e_).public_key();
}

std::expected<NoiseHandshake, CryptoError> NoiseHandshake::initiator(ByteSpan static_private,
                                                                     ByteSpan remote_static_public, ByteSpan psk,
                                                                     ByteSpan prologue) {
  for (ByteSpan key : {static_private, remote_static_public, psk}) {
    if (key.size() != kNoiseKeyLen) return std::unexpected(CryptoError::invalid_key_length(kNoiseKeyLen, key.size()));
  }
  NoiseHandshake hs(Role::Initiator);
  (void)load_key(static_private, hs.s_);
  hs.s_pub_ = derive_public_key(hs.s_).public_key();
  std::copy(remote_static_public.begin(), remote_static_public.end(), hs.rs_.begin());
  (void)load_key(psk, hs.psk_);
  hs.has_psk_ = true;
  hs.init_symmetric(prologue);
  hs.mix_hash(hs.rs_);  // pre-message: <- s
  return hs;
}

std::expected<NoiseHandshake, CryptoError> NoiseHandshake::responder(ByteSpan static_private, ByteSpan prologue) {
  if (static_private.size() != kNoiseKeyLen) {
    return std::unexpected(CryptoError::invalid_key_length(kNoiseKeyLen, static_private.size()));
  }
  NoiseHandshake hs(Role::Responder);
  (void)load_key(static_private, hs.s_);
  hs.s_pub_ = derive_public_key(hs.s_).public_key();
  hs.init_symmetric(prologue);
  hs.mix_hash(hs.s_pub_);  // pre-message: <- s
  return hs;
}

std::expected<void, CryptoError> NoiseHandshake::set_psk(ByteSpan psk) {
  if (psk.size() != kNoiseKeyLen) return std::unexpected(CryptoError::invalid_key_length(kNoiseKeyLen, psk.size()));
  (void)load_key(psk, psk_);
  has_psk_ = true;
  return {};
}

std::expected<std::size_t, CryptoError> NoiseHandshake::write_message(ByteSpan payload, MutableByteSpan out) {
  if (failed_) return fail("handshake state already failed");
  const bool my_turn = (role_ == Role::Initiator && step_ == 0) || (role_ == Role::Responder && step_ == 1);
  if (!my_turn) return fail("not this side's turn to write a handshake message");
  const std::size_t overhead = step_ == 0 ? kNoiseMessage1Overhead : kNoiseMessage2Overhead;
  if (payload.size() > kNoiseMaxMessage || out.size() < overhead + payload.size()) {
    return fail("handshake message does not fit the output buffer");
  }
  std::uint8_t* p = out.data();
  // e
  generate_ephemeral();
  std::copy(e_pub_.begin(), e_pub_.end(), p);
  mix_hash(e_pub_);
  mix_key(e_pub_);  // psk handshakes also mix e into the key
  p += kNoiseKeyLen;
  if (step_ == 0) {
    // es
    if (!mix_dh(e_, rs_)) return fail("invalid remote static key");
    // s
    if (!encrypt_and_hash(s_pub_, p)) return fail("encryption failed");
    p += kNoiseKeyLen + kNoiseTagLen;
    // ss
    if (!mix_dh(s_, rs_)) return fail("invalid remote static key");
  } else {
    if (!has_psk_) return fail("no pre-shared key for message 2");
    // ee
    if (!mix_dh(e_, re_)) return fail("invalid remote ephemeral key");
    // se
    if (!mix_dh(e_, rs_)) return fail("invalid remote static key");
    // psk
    mix_key_and_hash(psk_.span());
  }
  if (!encrypt_and_hash(payload, p)) return fail("encryption failed");
  p += payload.size() + kNoiseTagLen;
  ++step_;
  return static_cast<std::size_t>(p - out.data());
}

std::expected<std::size_t, CryptoError> NoiseHandshake::read_message(ByteSpan message, MutableByteSpan payload_out) {
  if (failed_) return fail("handshake state already failed");
  const bool my_turn = (role_ == Role::Responder && step_ == 0) || (role_ == Role::Initiator && step_ == 1);
  if (!my_turn) return fail("not this side's turn to read a handshake message");
  const std::size_t overhead = step_ == 0 ? kNoiseMessage1Overhead : kNoiseMessage2Overhead;
  if (message.size() < overhead) return fail("handshake message too short");
  if (message.size() > kNoiseMaxMessage) return fail("handshake message too long");
  const std::size_t payload_len = message.size() - overhead;
  if (payload_out.size() < payload_len) return fail("payload buffer too small for handshake message");
  const std::uint8_t* p = message.data();
  // e
  std::copy(p, p + kNoiseKeyLen, re_.begin());
  mix_hash(re_);
  mix_key(re_);
  p += kNoiseKeyLen;
  if (step_ == 0) {
    // es
    if (!mix_dh(s_, re_)) return fail("invalid remote ephemeral key");
    // s
    std::array<std::uint8_t, kNoiseKeyLen> rs{};
    if (!decrypt_and_hash({p, kNoiseKeyLen + kNoiseTagLen}, rs.data())) return fail("decryption of static key failed");
    rs_ = rs;
    p += kNoiseKeyLen + kNoiseTagLen;
    // ss
    if (!mix_dh(s_, rs_)) return fail("invalid remote static key");
  } else {
    // ee
    if (!mix_dh(e_, re_)) return fail("invalid remote ephemeral key");
    // se
    if (!mix_dh(s_, re_)) return fail("invalid remote ephemeral key");
    // psk
    mix_key_and_hash(psk_.span());
  }
  if (!decrypt_and_hash({p, payload_len + kNoiseTagLen}, payload_out.data())) {
    return fail("decryption of handshake payload failed");
  }
  ++step_;
  return payload_len;
}

std::expected<TransportKeys, CryptoError> NoiseHandshake::split() const {
  if (!is_complete()) return std::unexpected(CryptoError::handshake_incomplete());
  HkdfOutputs o = hkdf_blake2s(ck_.span(), {}, 2);
  return TransportKeys{o.out[0], o.out[1]};
}

std::expected<NoiseHandshake, CryptoError> build_noise_initiator(ByteSpan static_private, ByteSpan relay_public,
                                                                 ByteSpan psk) {
  return NoiseHandshake::initiator(static_private, relay_public, psk);
}

std::expected<HandshakeInit, FrameError> build_noise_handshake(ByteSpan static_private, ByteSpan relay_public,
                                                               ByteSpan psk, std::uint64_t connection_id,
                                                               ByteSpan session_token) {
  auto hs = build_noise_initiator(static_private, relay_public, psk);
  if (!hs) return std::unexpected(FrameError::from_crypto(std::move(hs.error())));
  Bytes payload(8 + session_token.size());
  store_be64(payload.data(), connection_id);
  std::copy(session_token.begin(), session_token.end(), payload.begin() + 8);
  Bytes message(kNoiseMaxMessage, 0);
  auto n = hs->write_message(payload, message);
  if (!n) return std::unexpected(FrameError::from_crypto(std::move(n.error())));
  message.resize(*n);
  return HandshakeInit{std::move(*hs), std::move(message), connection_id};
}

std::expected<NoiseHandshake, FrameError> read_noise_reply(NoiseHandshake state, ByteSpan message) {
  std::array<std::uint8_t, kNoiseMaxMessage> payload{};
  auto n = state.read_message(message, payload);
  if (!n) return std::unexpected(FrameError::from_crypto(std::move(n.error())));
  return state;
}

std::expected<TransportKeys, CryptoError> split_transport_keys(const NoiseHandshake& state) {
  return state.split();
}

}  // namespace tervik::crypto
