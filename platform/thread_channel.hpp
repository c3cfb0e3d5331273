#pragma once
// Channels between OS threads. The bounded one carries packet-path commands without locks or allocation:
// a fixed ring of cells with sequence numbers (any number of senders and receivers); waiting uses atomic
// wait/notify, which costs a system call only when a thread actually sleeps. The unbounded one carries rare
// events (process exits, shutdown) and supports a deadline.
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tervik::platform {

enum class SendResult : std::uint8_t { Sent, Full, Closed };

template <class T>
class BoundedChannel {
 public:
  /// Capacity is rounded up to a power of two; slots are allocated once, here.
  explicit BoundedChannel(std::size_t capacity) {
    std::size_t cap = 2;
    while (cap < capacity) cap <<= 1;
    mask_ = cap - 1;
    cells_ = std::make_unique<Cell[]>(cap);
    for (std::size_t i = 0; i < cap; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  [[nodiscard]] std::size_t capacity() const noexcept { return mask_ + 1; }

  /// Never blocks: `fill(T&)` writes the command into its slot in place.
  template <class Fill>
  SendResult try_send_with(Fill&& fill) {
    if (closed_.load(std::memory_order_acquire)) return SendResult::Closed;
    std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
      cell = &cells_[pos & mask_];
      const std::size_t seq = cell->seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return SendResult::Full;
      } else {
        pos = enqueue_pos_.load(std::memory_order_relaxed);
      }
    }
    fill(cell->value);
    cell->seq.store(pos + 1, std::memory_order_release);
    items_.fetch_add(1, std::memory_order_release);
    items_.notify_one();
    return SendResult::Sent;
  }
  SendResult try_send(T value) {
    return try_send_with([&](T& slot) { slot = std::move(value); });
  }

  /// Waits for room while the channel is full; false when the channel is closed.
  template <class Fill>
  bool send_blocking_with(Fill&& fill) {
    for (;;) {
      const std::uint32_t seen = space_.load(std::memory_order_acquire);
      switch (try_send_with(fill)) {
        case SendResult::Sent: return true;
        case SendResult::Closed: return false;
        case SendResult::Full: space_.wait(seen, std::memory_order_acquire); break;
      }
    }
  }
  bool send_blocking(T value) {
    return send_blocking_with([&](T& slot) { slot = std::move(value); });
  }

  bool try_receive(T& out) {
    std::size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
      cell = &cells_[pos & mask_];
      const std::size_t seq = cell->seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
      if (diff == 0) {
        if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;
      } else {
        pos = dequeue_pos_.load(std::memory_order_relaxed);
      }
    }
    out = std::move(cell->value);
    cell->seq.store(pos + mask_ + 1, std::memory_order_release);
    space_.fetch_add(1, std::memory_order_release);
    space_.notify_one();
    return true;
  }

  /// Blocks until a command arrives; false once the channel is closed and empty.
  bool receive(T& out) {
    for (;;) {
      if (try_receive(out)) return true;
      const std::uint32_t seen = items_.load(std::memory_order_acquire);
      if (try_receive(out)) return true;
      if (closed_.load(std::memory_order_acquire)) return try_receive(out);
      items_.wait(seen, std::memory_order_acquire);
    }
  }

  /// Refuses further sends and wakes every waiter; commands already queued can still be received.
  void close() noexcept {
    closed_.store(true, std::memory_order_release);
    items_.fetch_add(1, std::memory_order_release);
    items_.notify_all();
    space_.fetch_add(1, std::memory_order_release);
    space_.notify_all();
  }
  [[nodiscard]] bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    T value{};
  };
  std::unique_ptr<Cell[]> cells_;
  std::size_t mask_ = 0;
  alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
  alignas(64) std::atomic<std::size_t> dequeue_pos_{0};
  alignas(64) std::atomic<std::uint32_t> items_{0};
  alignas(64) std::atomic<std::uint32_t> space_{0};
  std::atomic<bool> closed_{false};
};

enum class ReceiveStatus : std::uint8_t { Received, Timeout, Closed };

template <class T>
class UnboundedChannel {
 public:
  /// False when the channel is closed.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }
  /// Waits until an item arrives, the deadline passes or the channel is closed and empty.
  ReceiveStatus receive_until(T& out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; });
    if (auto v = pop_locked()) {
      out = std::move(*v);
      return ReceiveStatus::Received;
    }
    return closed_ ? ReceiveStatus::Closed : ReceiveStatus::Timeout;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace tervik::platform
