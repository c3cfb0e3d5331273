#pragma once
// Ed25519 verifying keys as the service loads them from settings, replies and its own build: 64 hexadecimal
// digits decoded to 32 bytes that must decompress to a curve point, so a bad key is refused when it is loaded
// rather than when a signature is first checked.
#include <expected>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "crypto/ed25519.hpp"

namespace tervik {

/// A key that failed to load. Displayed as "Invalid public key format: " followed by `text`.
struct PublicKeyError {
  std::string text;
  [[nodiscard]] std::string to_string() const { return "Invalid public key format: " + text; }
  friend bool operator==(const PublicKeyError&, const PublicKeyError&) = default;
};

/// An Ed25519 public key whose encoding is known to decompress to a point of the curve. Whether it is of small
/// order is left to ed25519_verify_strict, which refuses every signature under such a key.
class VerifyingKey {
 public:
  [[nodiscard]] const Ed25519PublicKey& bytes() const noexcept { return bytes_; }
  [[nodiscard]] bool verify(ByteSpan message, const Ed25519Signature& signature) const noexcept {
    return ed25519_verify_strict(bytes_, message, signature);
  }
  friend bool operator==(const VerifyingKey&, const VerifyingKey&) = default;

 private:
  friend std::expected<VerifyingKey, PublicKeyError> verifying_key_from_bytes(ByteSpan bytes);
  explicit VerifyingKey(const Ed25519PublicKey& bytes) noexcept : bytes_(bytes) {}
  Ed25519PublicKey bytes_;
};

/// Exactly 32 bytes that decompress to a point (y below the field prime, x recoverable, no negative zero).
/// Errors: "expected 32 bytes, got <n>"; "signature error" when the bytes are not a point.
[[nodiscard]] std::expected<VerifyingKey, PublicKeyError> verifying_key_from_bytes(ByteSpan bytes);

/// The one decoder of key texts: hexadecimal digits of either case, two a byte, with no prefix, separator or
/// trimming (callers that allow white space trim first), then verifying_key_from_bytes.
/// Errors: "Odd number of digits"; "Invalid character 'c' at position n" for the first character that is not a
/// digit (n counts bytes from 0; the character is escaped as \t, \r, \n, \0, \', \\ or \u{hex} where it is a
/// control character); then those of verifying_key_from_bytes.
[[nodiscard]] std::expected<VerifyingKey, PublicKeyError> parse_public_key_hex(std::string_view text);

/// The release verifying key built into the service and the desktop client: it verifies releases and is the
/// default catalog signing key. A built-in text that does not decode stops the program ("compiled default
/// release public key is valid").
[[nodiscard]] const VerifyingKey& compiled_release_public_key();

/// The built-in release key's text, 64 lower-case hexadecimal digits.
[[nodiscard]] std::string_view compiled_release_public_key_hex() noexcept;

}  // namespace tervik
