#pragma once
// ChaCha20-Poly1305 (RFC 8439, 96-bit nonce, 16-byte tag) with one fixed key. The OpenSSL contexts are
// keyed once and reused, so a seal or open costs no allocation and no key schedule.
#include <array>
#include <cstdint>

#include "common/bytes.hpp"
#include "common/secure.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tervik::crypto {

inline constexpr std::size_t kAeadKey = 32, kAeadNonce = 12, kAeadTag = 16;
using AeadKey = Secret<kAeadKey>;
using AeadNonce = std::array<std::uint8_t, kAeadNonce>;

/// A keyed ChaCha20-Poly1305. Not for concurrent use; movable, not copyable. The key material in the
/// contexts is cleansed when the object is destroyed or rekeyed.
class ChaChaPoly {
 public:
  /// Unkeyed: every seal and open fails until rekey().
  ChaChaPoly() noexcept = default;
  explicit ChaChaPoly(const AeadKey& key) noexcept;
  ChaChaPoly(ChaChaPoly&& o) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&& o) noexcept;
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;
  ~ChaChaPoly();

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

}  // namespace tervik::crypto
