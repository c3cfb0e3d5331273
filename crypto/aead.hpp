#pragma once
// ChaCha20-Poly1305 (RFC 8439, 96-bit nonce, 16-byte tag) with one fixed key, from two libraries behind one
// shape: OpenSSL's EVP contexts, keyed once and reused, and libsodium's stream and one-time authenticator
// calls. Neither costs an allocation or a key schedule per seal or open. `ChaChaPoly` is the one the product
// uses: OpenSSL's, the faster from 200 bytes up (libsodium wins only below about 100 bytes, by less than it
// loses above; crypto_bench's SideBySide runs show both). TERVIK_AEAD_SODIUM builds the other in its place.
#include <array>
#include <cstdint>

#include "common/bytes.hpp"
#include "common/secure.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tervik::crypto {

inline constexpr std::size_t kAeadKey = 32, kAeadNonce = 12, kAeadTag = 16;
using AeadKey = Secret<kAeadKey>;
using AeadNonce = std::array<std::uint8_t, kAeadNonce>;

/// A keyed ChaCha20-Poly1305 on OpenSSL. Not for concurrent use; movable, not copyable. The key material in
/// the contexts is cleansed when the object is destroyed or rekeyed.
class OpensslChaChaPoly {
 public:
  /// Unkeyed: every seal and open fails until rekey().
  OpensslChaChaPoly() noexcept = default;
  explicit OpensslChaChaPoly(const AeadKey& key) noexcept;
  OpensslChaChaPoly(OpensslChaChaPoly&& o) noexcept;
  OpensslChaChaPoly& operator=(OpensslChaChaPoly&& o) noexcept;
  OpensslChaChaPoly(const OpensslChaChaPoly&) = delete;
  OpensslChaChaPoly& operator=(const OpensslChaChaPoly&) = delete;
  ~OpensslChaChaPoly();

  void rekey(const AeadKey& key) noexcept;
  [[nodiscard]] bool keyed() const noexcept { return enc_ != nullptr; }

  /// Encrypts `inout` in place and writes the tag. False only if the library reports an error.
  [[nodiscard]] bool seal(const AeadNonce& nonce, ByteSpan ad, MutableByteSpan inout, std::uint8_t* tag) noexcept;
  /// Encrypts `in` into `out` (same size; the same memory or not overlapping at all).
  [[nodiscard]] bool seal_to(const AeadNonce& nonce, ByteSpan ad, ByteSpan in, std::uint8_t* out,
                             std::uint8_t* tag) noexcept {
    return seal_to(nonce, ad, in, out, {}, nullptr, tag);
  }
  /// Encrypts two pieces of one plaintext: `in1` into `out1`, then `in2` into `out2`.
  [[nodiscard]] bool seal_to(const AeadNonce& nonce, ByteSpan ad, ByteSpan in1, std::uint8_t* out1, ByteSpan in2,
                             std::uint8_t* out2, std::uint8_t* tag) noexcept;

  /// Decrypts up to two pieces of one ciphertext (first `in1` into `out1`, then `in2` into `out2`) and checks
  /// the tag. Each output is the same memory as its input or does not overlap it. On a false result the
  /// outputs hold unauthenticated bytes and must be discarded.
  [[nodiscard]] bool open_to(const AeadNonce& nonce, ByteSpan ad, ByteSpan in1, std::uint8_t* out1, ByteSpan in2,
                             std::uint8_t* out2, const std::uint8_t* tag) noexcept;
  [[nodiscard]] bool open(const AeadNonce& nonce, ByteSpan ad, MutableByteSpan inout,
                          const std::uint8_t* tag) noexcept {
    return open_to(nonce, ad, inout, inout.data(), {}, nullptr, tag);
  }

 private:
  void release() noexcept;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

/// The same contract on libsodium. Opening checks the tag before it decrypts, so on a false result the outputs
/// are untouched. The key is wiped when the object is destroyed, moved from or rekeyed.
class SodiumChaChaPoly {
 public:
  /// Unkeyed: every seal and open fails until rekey().
  SodiumChaChaPoly() noexcept = default;
  explicit SodiumChaChaPoly(const AeadKey& key) noexcept;
  SodiumChaChaPoly(SodiumChaChaPoly&& o) noexcept;
  SodiumChaChaPoly& operator=(SodiumChaChaPoly&& o) noexcept;
  SodiumChaChaPoly(const SodiumChaChaPoly&) = delete;
  SodiumChaChaPoly& operator=(const SodiumChaChaPoly&) = delete;
  ~SodiumChaChaPoly() = default;

  void rekey(const AeadKey& key) noexcept;
  [[nodiscard]] bool keyed() const noexcept { return keyed_; }

  [[nodiscard]] bool seal(const AeadNonce& nonce, ByteSpan ad, MutableByteSpan inout, std::uint8_t* tag) noexcept {
    return seal_to(nonce, ad, inout, inout.data(), {}, nullptr, tag);
  }
  [[nodiscard]] bool seal_to(const AeadNonce& nonce, ByteSpan ad, ByteSpan in, std::uint8_t* out,
                             std::uint8_t* tag) noexcept {
    return seal_to(nonce, ad, in, out, {}, nullptr, tag);
  }
  [[nodiscard]] bool seal_to(const AeadNonce& nonce, ByteSpan ad, ByteSpan in1, std::uint8_t* out1, ByteSpan in2,
                             std::uint8_t* out2, std::uint8_t* tag) noexcept;
  [[nodiscard]] bool open_to(const AeadNonce& nonce, ByteSpan ad, ByteSpan in1, std::uint8_t* out1, ByteSpan in2,
                             std::uint8_t* out2, const std::uint8_t* tag) noexcept;
  [[nodiscard]] bool open(const AeadNonce& nonce, ByteSpan ad, MutableByteSpan inout,
                          const std::uint8_t* tag) noexcept {
    return open_to(nonce, ad, inout, inout.data(), {}, nullptr, tag);
  }

 private:
  AeadKey key_;
  bool keyed_ = false;
};

#ifdef TERVIK_AEAD_SODIUM
using ChaChaPoly = SodiumChaChaPoly;
#else
using ChaChaPoly = OpensslChaChaPoly;
#endif

}  // namespace tervik::crypto
