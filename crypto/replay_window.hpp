#pragma once
// Sliding window of received frame counters: rejects duplicates and counters too far behind the newest.
// Owned by one session loop; not for concurrent use.
#include <array>
#include <cstdint>
#include <expected>

#include "crypto/crypto_error.hpp"
#include "crypto/tunnel_wire.hpp"

namespace tervik::crypto {

class ReplayWindow {
 public:
  /// Read-only test: would `counter` be accepted now? Errors: ReplayTooOld, ReplayDuplicate.
  [[nodiscard]] std::expected<void, CryptoError> check(std::uint64_t counter) const noexcept;
  /// Test and record. On an error the window is unchanged.
  [[nodiscard]] std::expected<void, CryptoError> accept(std::uint64_t counter) noexcept;

  [[nodiscard]] bool initialized() const noexcept { return initialized_; }
  [[nodiscard]] std::uint64_t max_seen() const noexcept { return max_seen_; }

  friend bool operator==(const ReplayWindow&, const ReplayWindow&) = default;

 private:
  static constexpr std::size_t word_of(std::uint64_t c) noexcept { return (c / 64) % wire::kReplayWords; }
  static constexpr std::uint64_t bit_of(std::uint64_t c) noexcept { return std::uint64_t{1} << (c % 64); }

  bool initialized_ = false;
  std::uint64_t max_seen_ = 0;
  std::array<std::uint64_t, wire::kReplayWords> bits_{};
};

/// The replay test and update on its own.
[[nodiscard]] inline std::expected<void, CryptoError> check_replay_window(ReplayWindow& window,
                                                                          std::uint64_t counter) noexcept {
  return window.accept(counter);
}

}  // namespace tervik::crypto
