#include "intercept/reply_payload.hpp"

namespace tervik::intercept {

LargePayloadPool::LargePayloadPool(std::size_t buffers, std::size_t buffer_bytes)
    : buffer_bytes_(buffer_bytes),
      count_(buffers),
      slots_(std::make_unique<std::unique_ptr<std::uint8_t[]>[]>(buffers)),
      free_(buffers == 0 ? 1 : buffers) {}

std::optional<std::uint32_t> LargePayloadPool::acquire() {
  std::uint32_t index = 0;
  if (free_.try_receive(index)) return index;
  std::size_t next = created_.load(std::memory_order_relaxed);
  while (next < count_) {
    if (created_.compare_exchange_weak(next, next + 1, std::memory_order_relaxed)) {
      // Only the thread that claimed the index writes its slot; the buffer reaches other threads through the
      // reply channel or the free list, both of which publish it.
      slots_[next] = std::make_unique<std::uint8_t[]>(buffer_bytes_);
      return static_cast<std::uint32_t>(next);
    }
  }
  return std::nullopt;
}

void LargePayloadPool::release(std::uint32_t index) noexcept {
  // The free list holds every buffer at once, so it never refuses one.
  (void)free_.try_send(index);
}

ReplyPayload::Assigned ReplyPayload::assign(ByteSpan bytes, LargePayloadPool* pool) noexcept {
  clear();
  if (bytes.size() <= kInlineReplyPayload) {
    if (!bytes.empty()) std::memcpy(inline_.data(), bytes.data(), bytes.size());
    size_ = static_cast<std::uint32_t>(bytes.size());
    return Assigned::Ok;
  }
  if (pool == nullptr || bytes.size() > pool->buffer_bytes()) return Assigned::TooLarge;
  const auto index = pool->acquire();
  if (!index) return Assigned::NoBuffer;
  std::memcpy(pool->data(*index), bytes.data(), bytes.size());
  pool_ = pool;
  index_ = *index;
  size_ = static_cast<std::uint32_t>(bytes.size());
  return Assigned::Ok;
}

void ReplyPayload::clear() noexcept {
  if (pool_ != nullptr) pool_->release(index_);
  pool_ = nullptr;
  size_ = 0;
}

void ReplyPayload::take(ReplyPayload& o) noexcept {
  size_ = o.size_;
  index_ = o.index_;
  pool_ = o.pool_;
  if (pool_ == nullptr && size_ != 0) std::memcpy(inline_.data(), o.inline_.data(), size_);
  o.pool_ = nullptr;
  o.size_ = 0;
}

}  // namespace tervik::intercept
