#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "crypto/aead.hpp"

namespace tervik::crypto {
namespace {

constexpr std::size_t kBlock = 64;

void ensure_sodium() noexcept {
  // sodium_init is idempotent and thread-safe; it fails only when the library cannot run at all.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

// XORs `in` into `out` with the cipher stream from byte `offset` of the message on. The message starts at block 1;
// block 0 gives the one-time authenticator key. A piece that starts inside a block takes that block's stream
// from a scratch block.
void xor_stream(const AeadNonce& nonce, const std::uint8_t* key, std::size_t offset, ByteSpan in,
                std::uint8_t* out) noexcept {
  if (in.empty()) return;
  auto block = static_cast<std::uint32_t>(1 + offset / kBlock);
  const std::size_t skip = offset % kBlock;
  std::size_t done = 0;
  if (skip != 0) {
    std::array<std::uint8_t, kBlock> stream{};
    crypto_stream_chacha20_ietf_xor_ic(stream.data(), stream.data(), kBlock, nonce.data(), block, key);
    done = std::min(kBlock - skip, in.size());
    for (std::size_t i = 0; i < done; ++i) out[i] = in[i] ^ stream[skip + i];
    sodium_memzero(stream.data(), stream.size());
    ++block;
  }
  if (done < in.size()) {
    crypto_stream_chacha20_ietf_xor_ic(out + done, in.data() + done, in.size() - done, nonce.data(), block, key);
  }
}

// The tag over the associated data and the ciphertext in two pieces, laid out as RFC 8439 section 2.8 has it.
void compute_tag(const AeadNonce& nonce, const std::uint8_t* key, ByteSpan ad, ByteSpan c1, ByteSpan c2,
                 std::uint8_t* tag) noexcept {
  static constexpr std::array<std::uint8_t, 16> kZeros{};
  std::array<std::uint8_t, crypto_onetimeauth_poly1305_KEYBYTES> mac_key{};
  crypto_stream_chacha20_ietf(mac_key.data(), mac_key.size(), nonce.data(), key);
  crypto_onetimeauth_poly1305_state st;
  crypto_onetimeauth_poly1305_init(&st, mac_key.data());
  sodium_memzero(mac_key.data(), mac_key.size());
  crypto_onetimeauth_poly1305_update(&st, ad.data(), ad.size());
  crypto_onetimeauth_poly1305_update(&st, kZeros.data(), (16 - ad.size() % 16) % 16);
  crypto_onetimeauth_poly1305_update(&st, c1.data(), c1.size());
  crypto_onetimeauth_poly1305_update(&st, c2.data(), c2.size());
  const std::size_t clen = c1.size() + c2.size();
  crypto_onetimeauth_poly1305_update(&st, kZeros.data(), (16 - clen % 16) % 16);
  std::array<std::uint8_t, 16> lengths{};
  store_le64(lengths.data(), ad.size());
  store_le64(lengths.data() + 8, clen);
  crypto_onetimeauth_poly1305_update(&st, lengths.data(), lengths.size());
  crypto_onetimeauth_poly1305_final(&st, tag);
  sodium_memzero(&st, sizeof st);
}

// Pieces that follow each other in both input and output go as one: a piece that starts inside a block costs a
// block of stream of its own.
void join_adjacent(ByteSpan& in1, std::uint8_t* out1, ByteSpan& in2, const std::uint8_t* out2) noexcept {
  if (!in1.empty() && !in2.empty() && in1.data() + in1.size() == in2.data() && out1 + in1.size() == out2) {
    in1 = {in1.data(), in1.size() + in2.size()};
    in2 = {};
  }
}

}  // namespace

SodiumChaChaPoly::SodiumChaChaPoly(const AeadKey& key) noexcept {
  rekey(key);
}

SodiumChaChaPoly::SodiumChaChaPoly(SodiumChaChaPoly&& o) noexcept : key_(o.key_), keyed_(o.keyed_) {
  o.key_.wipe();
  o.keyed_ = false;
}

SodiumChaChaPoly& SodiumChaChaPoly::operator=(SodiumChaChaPoly&& o) noexcept {
  if (this != &o) {
    key_ = o.key_;
    keyed_ = o.keyed_;
    o.key_.wipe();
    o.keyed_ = false;
  }
  return *this;
}

void SodiumChaChaPoly::rekey(const AeadKey& key) noexcept {
  ensure_sodium();
  key_ = key;
  keyed_ = true;
}

bool SodiumChaChaPoly::seal_to(const AeadNonce& nonce, ByteSpan ad, ByteSpan in1, std::uint8_t* out1, ByteSpan in2,
                               std::uint8_t* out2, std::uint8_t* tag) noexcept {
  if (!keyed_) return false;
  join_adjacent(in1, out1, in2, out2);
  xor_stream(nonce, key_.data(), 0, in1, out1);
  xor_stream(nonce, key_.data(), in1.size(), in2, out2);
  compute_tag(nonce, key_.data(), ad, {out1, in1.size()}, {out2, in2.size()}, tag);
  return true;
}

bool SodiumChaChaPoly::open_to(const AeadNonce& nonce, ByteSpan ad, ByteSpan in1, std::uint8_t* out1, ByteSpan in2,
                               std::uint8_t* out2, const std::uint8_t* tag) noexcept {
  if (!keyed_) return false;
  join_adjacent(in1, out1, in2, out2);
  std::array<std::uint8_t, kAeadTag> expected{};
  compute_tag(nonce, key_.data(), ad, in1, in2, expected.data());
  if (crypto_verify_16(expected.data(), tag) != 0) return false;
  xor_stream(nonce, key_.data(), 0, in1, out1);
  xor_stream(nonce, key_.data(), in1.size(), in2, out2);
  return true;
}

}  // namespace tervik::crypto
