#pragma once
// The service's static X25519 key pair: the identity it proves to relays in the Noise handshake.
#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>

#include <fmt/core.h>

#include "common/bytes.hpp"
#include "common/secure.hpp"

namespace tervik::crypto {

inline constexpr std::size_t kX25519KeyLen = 32;

using PublicKey = std::array<std::uint8_t, kX25519KeyLen>;
using PrivateKey = Secret<kX25519KeyLen>;

/// Public key (32 bytes) followed by private key (32 bytes). The private key is kept exactly as given
/// (unclamped); clamping happens only inside the scalar multiplication. All 64 bytes are wiped when the
/// pair is dropped or overwritten, and no printed form ever shows the private half.
class Keypair {
 public:
  Keypair(const PublicKey& public_key, const PrivateKey& private_key) noexcept
      : public_(public_key), private_(private_key) {}
  Keypair(const Keypair&) noexcept = default;
  Keypair& operator=(const Keypair&) noexcept = default;
  ~Keypair() { wipe_key_material(); }

  [[nodiscard]] const PublicKey& public_key() const noexcept { return public_; }
  [[nodiscard]] const PrivateKey& private_key() const noexcept { return private_; }

  /// Overwrites both halves with zeros; the pair is unusable afterwards.
  void wipe_key_material() noexcept;

  /// Both halves equal; the private halves are compared in constant time.
  friend bool operator==(const Keypair& a, const Keypair& b) noexcept;

 private:
  PublicKey public_;
  PrivateKey private_;
};

/// A fresh random pair. Errors: the crypto library's text when it cannot produce a key (the caller
/// reports it; nothing is retried).
[[nodiscard]] std::expected<Keypair, std::string> generate_static_keypair();

/// The pair whose public half is the X25519 base-point product of the clamped private key. The private
/// key is stored unchanged. Cannot fail for a 32-byte key; aborts only if the crypto library cannot
/// allocate, which leaves no safe way on.
[[nodiscard]] Keypair derive_public_key(const PrivateKey& private_key);
[[nodiscard]] Keypair derive_public_key(const std::array<std::uint8_t, kX25519KeyLen>& private_key);

/// How the public bytes print: in decimal (the pair's own form) or, when a printer asks for hexadecimal,
/// each as two lower-case hex digits (the service settings print it so).
enum class ByteBase : std::uint8_t { Decimal, Hex };

/// The printed form: Keypair { public: [b0, b1, ...], private: "[REDACTED]" }.
[[nodiscard]] std::string debug_string(const Keypair& pair, ByteBase base = ByteBase::Decimal);
std::ostream& operator<<(std::ostream& os, const Keypair& pair);

}  // namespace tervik::crypto

template <>
struct fmt::formatter<tervik::crypto::Keypair> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const tervik::crypto::Keypair& pair, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", tervik::crypto::debug_string(pair));
  }
};
