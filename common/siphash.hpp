#pragma once
#include <array>
#include <cstdint>

#include "common/bytes.hpp"

namespace tervik {

using SipKey = std::array<std::uint8_t, 16>;

/// SipHash with c compression and d finalisation rounds; the key is read as two little-endian words.
template <int C, int D>
[[nodiscard]] std::uint64_t siphash(const SipKey& key, ByteSpan data) noexcept;

[[nodiscard]] inline std::uint64_t siphash13(const SipKey& key, ByteSpan data) noexcept {
  return siphash<1, 3>(key, data);
}
[[nodiscard]] inline std::uint64_t siphash24(const SipKey& key, ByteSpan data) noexcept {
  return siphash<2, 4>(key, data);
}

extern template std::uint64_t siphash<1, 3>(const SipKey&, ByteSpan) noexcept;
extern template std::uint64_t siphash<2, 4>(const SipKey&, ByteSpan) noexcept;

}  // namespace tervik
