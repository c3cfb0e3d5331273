#pragma once
// The payload of one reply command. Up to 1500 bytes travel inline, so the common reply moves through the
// channel without allocating; a larger one (up to the largest UDP payload) borrows a buffer from its channel's
// bounded pool and gives it back when the command is consumed or dropped.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "common/bytes.hpp"
#include "platform/thread_channel.hpp"

namespace tervik::intercept {

inline constexpr std::size_t kInlineReplyPayload = 1500;

/// A fixed number of equal buffers lent to senders on any thread and given back on the consumer's. Each buffer
/// is allocated the first time it is needed and reused afterwards; lending and returning never lock.
class LargePayloadPool {
 public:
  LargePayloadPool(std::size_t buffers, std::size_t buffer_bytes);
  LargePayloadPool(const LargePayloadPool&) = delete;
  LargePayloadPool& operator=(const LargePayloadPool&) = delete;

  /// A buffer index, or nothing when every buffer is lent out.
  [[nodiscard]] std::optional<std::uint32_t> acquire();
  void release(std::uint32_t index) noexcept;
  [[nodiscard]] std::uint8_t* data(std::uint32_t index) const noexcept { return slots_[index].get(); }
  [[nodiscard]] std::size_t buffer_bytes() const noexcept { return buffer_bytes_; }
  [[nodiscard]] std::size_t buffers() const noexcept { return count_; }

 private:
  std::size_t buffer_bytes_;
  std::size_t count_;
  std::unique_ptr<std::unique_ptr<std::uint8_t[]>[]> slots_;
  std::atomic<std::size_t> created_{0};
  platform::BoundedChannel<std::uint32_t> free_;
};

class ReplyPayload {
 public:
  enum class Assigned : std::uint8_t { Ok, TooLarge, NoBuffer };

  ReplyPayload() = default;
  ReplyPayload(const ReplyPayload&) = delete;
  ReplyPayload& operator=(const ReplyPayload&) = delete;
  ReplyPayload(ReplyPayload&& o) noexcept { take(o); }
  ReplyPayload& operator=(ReplyPayload&& o) noexcept {
    if (this != &o) {
      clear();
      take(o);
    }
    return *this;
  }
  ~ReplyPayload() { clear(); }

  /// Copies `bytes`: inline up to 1500, else into a buffer of `pool` (none: TooLarge). On failure the payload
  /// is empty.
  Assigned assign(ByteSpan bytes, LargePayloadPool* pool) noexcept;
  /// Empties the payload and gives a borrowed buffer back.
  void clear() noexcept;
  [[nodiscard]] ByteSpan span() const noexcept {
    return {pool_ != nullptr ? pool_->data(index_) : inline_.data(), size_};
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] bool borrowed() const noexcept { return pool_ != nullptr; }

 private:
  void take(ReplyPayload& o) noexcept;
  std::array<std::uint8_t, kInlineReplyPayload> inline_;
  std::uint32_t size_ = 0;
  std::uint32_t index_ = 0;
  LargePayloadPool* pool_ = nullptr;
};

}  // namespace tervik::intercept
