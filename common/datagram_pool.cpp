#include "common/datagram_pool.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tervik {

void PooledDatagram::take_from(PooledDatagram& o) noexcept {
  pool_ = std::move(o.pool_);
  heap_ = std::move(o.heap_);  // a moved vector keeps its buffer, so `data_` stays valid
  data_ = o.data_;
  size_ = o.size_;
  slot_ = o.slot_;
  o.data_ = nullptr;
  o.size_ = 0;
}

void PooledDatagram::release() noexcept {
  if (pool_) {
    pool_->push(slot_);
    pool_.reset();
  }
  heap_ = Bytes();
  data_ = nullptr;
  size_ = 0;
}

std::shared_ptr<DatagramPool> DatagramPool::create(std::size_t buffers, std::size_t buffer_size) {
  return std::shared_ptr<DatagramPool>(new DatagramPool(buffers, buffer_size));
}

DatagramPool::DatagramPool(std::size_t buffers, std::size_t buffer_size)
    : count_(std::min<std::size_t>(buffers, std::numeric_limits<std::uint32_t>::max() - 1)),
      buffer_size_(std::min<std::size_t>(buffer_size, std::numeric_limits<std::uint32_t>::max())),
      storage_(std::make_unique_for_overwrite<std::uint8_t[]>(count_ * buffer_size_)),
      next_(std::make_unique<std::atomic<std::uint32_t>[]>(count_)) {
  // Buffer 0 on top, then 1, 2, ...: a pool that is barely used keeps to its first few buffers.
  for (std::size_t i = 0; i < count_; ++i)
    next_[i].store(i + 1 < count_ ? static_cast<std::uint32_t>(i + 2) : 0, std::memory_order_relaxed);
  head_.store(count_ > 0 ? 1 : 0, std::memory_order_relaxed);
  free_.store(count_, std::memory_order_relaxed);
}

bool DatagramPool::pop(std::uint32_t& slot) noexcept {
  std::uint64_t head = head_.load(std::memory_order_acquire);
  for (;;) {
    const auto top = static_cast<std::uint32_t>(head);
    if (top == 0) return false;
    // May read the link of a buffer another thread has just taken; the change count then fails the exchange.
    const std::uint32_t below = next_[top - 1].load(std::memory_order_relaxed);
    const std::uint64_t next = ((head >> 32) + 1) << 32 | below;
    if (head_.compare_exchange_weak(head, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      slot = top - 1;
      free_.fetch_sub(1, std::memory_order_relaxed);
      return true;
    }
  }
}

void DatagramPool::push(std::uint32_t slot) noexcept {
  free_.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t head = head_.load(std::memory_order_relaxed);
  for (;;) {
    next_[slot].store(static_cast<std::uint32_t>(head), std::memory_order_relaxed);
    const std::uint64_t next = ((head >> 32) + 1) << 32 | (slot + 1);
    if (head_.compare_exchange_weak(head, next, std::memory_order_release, std::memory_order_relaxed)) return;
  }
}

PooledDatagram DatagramPool::copy_of(ByteSpan bytes) {
  std::uint32_t slot = 0;
  if (bytes.size() > buffer_size_ || !pop(slot)) return PooledDatagram(Bytes(bytes.begin(), bytes.end()));
  PooledDatagram d;
  d.pool_ = shared_from_this();
  d.slot_ = slot;
  d.data_ = storage_.get() + std::size_t{slot} * buffer_size_;
  d.size_ = static_cast<std::uint32_t>(bytes.size());
  if (!bytes.empty()) std::memcpy(d.data_, bytes.data(), bytes.size());
  return d;
}

}  // namespace tervik
