#pragma once
// A UDP payload of at most 1500 bytes held inline, so packet records and commands are reused without
// allocating.
#include <array>
#include <cstdint>
#include <cstring>

#include "common/bytes.hpp"

namespace tervik::intercept {

inline constexpr std::size_t kMaxPayload = 1500;

class PacketPayload {
 public:
  /// Copies `bytes`; false (payload unchanged) when longer than 1500.
  bool assign(ByteSpan bytes) noexcept {
    if (bytes.size() > kMaxPayload) return false;
    if (!bytes.empty()) std::memcpy(bytes_.data(), bytes.data(), bytes.size());
    size_ = static_cast<std::uint16_t>(bytes.size());
    return true;
  }
  void clear() noexcept { size_ = 0; }
  [[nodiscard]] ByteSpan span() const noexcept { return {bytes_.data(), size_}; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  friend bool operator==(const PacketPayload& a, const PacketPayload& b) noexcept {
    return a.size_ == b.size_ && std::memcmp(a.bytes_.data(), b.bytes_.data(), a.size_) == 0;
  }

 private:
  std::array<std::uint8_t, kMaxPayload> bytes_;
  std::uint16_t size_ = 0;
};

}  // namespace tervik::intercept
