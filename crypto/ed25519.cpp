#include "crypto/ed25519.hpp"

#include <sodium.h>

#include <cstdlib>

namespace tervik {

namespace {
void ensure_sodium() noexcept {
  // sodium_init is thread-safe and idempotent; a failure means no usable implementation at all.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}
}  // namespace

bool ed25519_verify_strict(const Ed25519PublicKey& key, ByteSpan message, const Ed25519Signature& signature) noexcept {
  static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace tervik
