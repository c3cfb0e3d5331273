#pragma once
// Strict Ed25519 verification (libsodium): S must be below the group order, and a signature R or public key of
// small order is refused; the check is cofactorless.
#include <array>
#include <cstdint>

#include "common/bytes.hpp"

namespace tervik {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

[[nodiscard]] bool ed25519_verify_strict(const Ed25519PublicKey& key, ByteSpan message,
                                         const Ed25519Signature& signature) noexcept;

}  // namespace tervik
