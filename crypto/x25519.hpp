#pragma once
// X25519 (RFC 7748) shared secrets on OpenSSL. Public keys come from derive_public_key (keypair.hpp).
#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/secure.hpp"

namespace tervik::crypto {

inline constexpr std::size_t kX25519Key = 32;
using X25519Public = std::array<std::uint8_t, kX25519Key>;
using X25519Private = Secret<kX25519Key>;

/// X25519(priv, peer). nullopt when the library refuses the peer key, e.g. a low-order point whose shared
/// secret would be all zeros.
[[nodiscard]] std::optional<Secret<kX25519Key>> x25519_shared(const X25519Private& priv,
                                                              const X25519Public& peer) noexcept;

}  // namespace tervik::crypto
