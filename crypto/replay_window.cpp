#include "crypto/replay_window.hpp"

namespace tervik::crypto {

std::expected<void, CryptoError> ReplayWindow::check(std::uint64_t counter) const noexcept {
  if (!initialized_ || counter > max_seen_) return {};
  if (max_seen_ - counter > wire::kReplaySpan - 1) {
    return std::unexpected(CryptoError::replay_too_old(counter, max_seen_));
  }
  if ((bits_[word_of(counter)] & bit_of(counter)) != 0) return std::unexpected(CryptoError::replay_duplicate(counter));
  return {};
}

std::expected<void, CryptoError> ReplayWindow::accept(std::uint64_t counter) noexcept {
  if (!initialized_) {
    initialized_ = true;
    max_seen_ = counter;
    bits_[word_of(counter)] |= bit_of(counter);
    return {};
  }
  if (counter > max_seen_) {
    if (counter - max_seen_ >= wire::kReplaySpan) {
      bits_.fill(0);
    } else {
      // Clear the words after the newest one up to the new counter's word; the newest word keeps its bits.
      const std::uint64_t from = max_seen_ / 64, to = counter / 64;
      for (std::uint64_t w = from + 1; w <= to; ++w) bits_[w % wire::kReplayWords] = 0;
    }
    bits_[word_of(counter)] |= bit_of(counter);
    max_seen_ = counter;
    return {};
  }
  if (auto ok = check(counter); !ok) return ok;
  bits_[word_of(counter)] |= bit_of(counter);
  return {};
}

}  // namespace tervik::crypto
