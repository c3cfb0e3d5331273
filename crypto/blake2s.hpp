#pragma once
// BLAKE2s-256 and the HMAC / HKDF built on it, as the Noise handshake uses them.
#include <array>
#include <cstdint>
#include <initializer_list>

#include "common/bytes.hpp"
#include "common/secure.hpp"

namespace tervik::crypto {

inline constexpr std::size_t kBlake2sLen = 32, kBlake2sBlock = 64;
using Blake2sDigest = std::array<std::uint8_t, kBlake2sLen>;

/// BLAKE2s-256 of the concatenation of `parts`.
[[nodiscard]] Blake2sDigest blake2s(std::initializer_list<ByteSpan> parts) noexcept;

/// HMAC-BLAKE2s (RFC 2104 with a 64-byte block) of the concatenation of `parts`.
[[nodiscard]] Secret<kBlake2sLen> hmac_blake2s(ByteSpan key, std::initializer_list<ByteSpan> parts) noexcept;

/// The Noise HKDF: `outputs` (2 or 3) chained HMAC outputs keyed by HMAC(chaining_key, ikm).
struct HkdfOutputs {
  Secret<kBlake2sLen> out[3];
};
[[nodiscard]] HkdfOutputs hkdf_blake2s(ByteSpan chaining_key, ByteSpan ikm, int outputs) noexcept;

}  // namespace tervik::crypto
