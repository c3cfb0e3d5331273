#pragma once
// Datagram buffers lent by a fixed pool, so the packet path from capture through the session loop to
// injection allocates nothing per datagram. A buffer goes back to its pool when the datagram holding it is
// dropped, on whichever thread that happens, without a lock. A datagram the pool cannot hold (every buffer
// lent, or larger than a buffer) lives on the heap instead: a busy pool costs an allocation, never a loss.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/bytes.hpp"

namespace tervik {

class DatagramPool;

/// One datagram: in a pool's buffer, on the heap, or empty. Moving hands the buffer on.
class PooledDatagram {
 public:
  PooledDatagram() = default;
  /// Takes bytes already on the heap as they are, without copying them.
  explicit PooledDatagram(Bytes bytes) noexcept
      : data_(bytes.data()), size_(static_cast<std::uint32_t>(bytes.size())), heap_(std::move(bytes)) {}
  PooledDatagram(PooledDatagram&& o) noexcept { take_from(o); }
  PooledDatagram& operator=(PooledDatagram&& o) noexcept {
    if (this != &o) {
      release();
      take_from(o);
    }
    return *this;
  }
  PooledDatagram(const PooledDatagram&) = delete;
  PooledDatagram& operator=(const PooledDatagram&) = delete;
  ~PooledDatagram() { release(); }

  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] ByteSpan bytes() const noexcept { return {data_, size_}; }
  /// True while the bytes are in a pool's buffer (false on the heap or empty).
  [[nodiscard]] bool pooled() const noexcept { return pool_ != nullptr; }
  /// A heap copy, for code that keeps datagrams as plain bytes.
  [[nodiscard]] Bytes to_bytes() const { return Bytes(data_, data_ + size_); }

 private:
  friend class DatagramPool;
  void take_from(PooledDatagram& o) noexcept;
  void release() noexcept;

  std::shared_ptr<DatagramPool> pool_;  // set while the bytes are in its buffer `slot_`
  std::uint8_t* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t slot_ = 0;
  Bytes heap_;
};

class DatagramPool : public std::enable_shared_from_this<DatagramPool> {
 public:
  /// `buffers` buffers of `buffer_size` bytes each, reserved once here (memory is touched only as used).
  [[nodiscard]] static std::shared_ptr<DatagramPool> create(std::size_t buffers, std::size_t buffer_size);
  DatagramPool(const DatagramPool&) = delete;
  DatagramPool& operator=(const DatagramPool&) = delete;

  /// A datagram holding a copy of `bytes`.
  [[nodiscard]] PooledDatagram copy_of(ByteSpan bytes);
  [[nodiscard]] std::size_t buffer_size() const noexcept { return buffer_size_; }
  [[nodiscard]] std::size_t buffer_count() const noexcept { return count_; }
  /// Buffers not lent at this moment (a moving figure while other threads lend and return).
  [[nodiscard]] std::size_t free_count() const noexcept { return free_.load(std::memory_order_relaxed); }

 private:
  friend class PooledDatagram;
  DatagramPool(std::size_t buffers, std::size_t buffer_size);
  // A lock-free stack of free buffer indexes: the most recently returned buffer, still warm in the cache, is
  // lent first. The head carries a change count beside the index so a stale compare-exchange always fails.
  [[nodiscard]] bool pop(std::uint32_t& slot) noexcept;
  void push(std::uint32_t slot) noexcept;

  std::size_t count_;
  std::size_t buffer_size_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> next_;  // per buffer: index + 1 of the one below it, 0 none
  alignas(64) std::atomic<std::uint64_t> head_{0};      // change count << 32 | (index + 1), 0 empty
  std::atomic<std::size_t> free_{0};
};

}  // namespace tervik
