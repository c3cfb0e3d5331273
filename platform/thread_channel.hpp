#pragma once
// Channels between OS threads. The bounded one carries packet-path commands without locks or allocation:
// a fixed ring of cells with sequence numbers (any number of senders and receivers). The unbounded one carries
// rare events (process exits, shutdown) and supports a deadline.
//
// Waking in the bounded channel: a thread that finds nothing to take (or no room) registers as a sleeper, looks
// once more, and sleeps on a private futex. The other side, after publishing a cell, looks for sleepers and
// makes the wake-up system call only when one is registered and the cell it filled was the first one waiting
// (the queue went from empty to non-empty; a later cell is taken by whoever takes the one before it). A busy
// receiver therefore costs its senders no system call at all. Both looks sit behind sequentially consistent
// fences, so either the sleeper sees the cell or the sender sees the sleeper: no wake-up is lost.
//
// Buffers (vectors) go back and forth instead of being freed: a receive swaps the receiver's previous buffer
// into the cell it empties, and a send that copies into its slot (try_send of an lvalue, try_send_with that
// assigns) reuses that buffer's storage. A warm hand-off of datagrams therefore allocates nothing. A buffer
// grown past kKeptBufferBytes is not kept in the ring, so one jumbo datagram does not pin its size in a cell.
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
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/futex.hpp"

namespace tervik::platform {

enum class SendResult : std::uint8_t { Sent, Full, Closed };

/// The largest buffer a cell keeps after a receive (see above); larger ones are freed by the receiver.
inline constexpr std::size_t kKeptBufferBytes = 2048;

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
}  // namespace detail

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

  /// Never blocks: `fill(T&)` writes the command into its slot in place. Wakes a sleeping receiver when the
  /// command is the first one waiting.
  template <class Fill>
  SendResult try_send_with(Fill&& fill) {
    std::size_t pos = 0;
    const SendResult r = publish(fill, pos);
    if (r == SendResult::Sent) wake_receiver_after(pos);
    return r;
  }
  /// Copied into the slot, reusing the storage a receiver left there.
  SendResult try_send(const T& value) {
    return try_send_with([&](T& slot) { slot = value; });
  }
  SendResult try_send(T&& value) {
    return try_send_with([&](T& slot) { slot = std::move(value); });
  }

  /// As try_send_with, but wakes nobody. Only for a thread that itself drains the channel (try_receive until it
  /// fails) before it next waits for anything: what it sends here may otherwise wait for the next wake-up.
  template <class Fill>
  SendResult try_send_quietly_with(Fill&& fill) {
    std::size_t pos = 0;
    return publish(fill, pos);
  }

  /// Waits for room while the channel is full; false when the channel is closed.
  template <class Fill>
  bool send_blocking_with(Fill&& fill) {
    for (;;) {
      switch (try_send_with(fill)) {
        case SendResult::Sent:
          return true;
        case SendResult::Closed:
          return false;
        case SendResult::Full:
          break;
      }
      space_.sleepers.fetch_add(1, std::memory_order_seq_cst);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      const std::uint32_t seen = space_.word.load(std::memory_order_seq_cst);
      if (!has_room() && !closed_.load(std::memory_order_seq_cst)) futex_wait(space_.word, seen);
      space_.sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  bool send_blocking(T value) {
    return send_blocking_with([&](T& slot) { slot = std::move(value); });
  }

  /// Takes the oldest command into `out`; for a buffer, `out`'s previous storage stays in the emptied cell.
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
    take(cell->value, out);
    cell->seq.store(pos + mask_ + 1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (space_.sleepers.load(std::memory_order_relaxed) != 0) wake(space_, 1);
    return true;
  }

  /// Blocks until a command arrives; false once the channel is closed and empty.
  bool receive(T& out) {
    for (;;) {
      if (try_receive(out)) return true;
      if (closed_.load(std::memory_order_acquire)) return try_receive(out);
      items_.sleepers.fetch_add(1, std::memory_order_seq_cst);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      const std::uint32_t seen = items_.word.load(std::memory_order_seq_cst);
      if (try_receive(out)) {
        items_.sleepers.fetch_sub(1, std::memory_order_relaxed);
        return true;
      }
      if (!closed_.load(std::memory_order_seq_cst)) futex_wait(items_.word, seen);
      items_.sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  /// Refuses further sends and wakes every waiter; commands already queued can still be received.
  void close() noexcept {
    closed_.store(true, std::memory_order_seq_cst);
    wake(items_, -1);
    wake(space_, -1);
  }
  [[nodiscard]] bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  /// Wake-up system calls made so far for receivers, and for senders waiting for room. Counted only when a
  /// call is made, so they show how often the channel paid for one.
  [[nodiscard]] std::uint64_t receiver_wakes() const noexcept { return items_.wakes.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t sender_wakes() const noexcept { return space_.wakes.load(std::memory_order_relaxed); }
  /// Receivers registered as sleeping (or about to sleep) right now.
  [[nodiscard]] std::uint32_t sleeping_receivers() const noexcept {
    return items_.sleepers.load(std::memory_order_seq_cst);
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    T value{};
  };
  /// Where one side sleeps: the futex word (bumped before every wake), who sleeps on it, and how many wake-up
  /// calls were made.
  struct alignas(64) WaitPoint {
    std::atomic<std::uint32_t> word{0};
    std::atomic<std::uint32_t> sleepers{0};
    std::atomic<std::uint64_t> wakes{0};
  };

  /// Moves a received value out of its cell; a buffer is swapped with the receiver's previous one instead.
  static void take(T& cell, T& out) {
    if constexpr (detail::IsVector<T>::value) {
      if (out.capacity() <= kKeptBufferBytes / sizeof(typename T::value_type)) {
        using std::swap;
        swap(cell, out);
        return;
      }
    }
    out = std::move(cell);
  }

  template <class Fill>
  SendResult publish(Fill& fill, std::size_t& pos) {
    if (closed_.load(std::memory_order_acquire)) return SendResult::Closed;
    pos = enqueue_pos_.load(std::memory_order_relaxed);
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
    return SendResult::Sent;
  }

  /// After the cell at `pos` was published. A registered sleeper's release of its count carries the read
  /// position it last saw, so the acquire load of `sleepers` makes that position visible here.
  void wake_receiver_after(std::size_t pos) noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (items_.sleepers.load(std::memory_order_acquire) == 0) return;
    if (dequeue_pos_.load(std::memory_order_relaxed) != pos) return;
    wake(items_, 1);
  }

  static void wake(WaitPoint& w, int count) noexcept {
    w.word.fetch_add(1, std::memory_order_seq_cst);
    w.wakes.fetch_add(1, std::memory_order_relaxed);
    if (count < 0) {
      futex_wake_all(w.word);
    } else {
      futex_wake(w.word, count);
    }
  }

  [[nodiscard]] bool has_room() const noexcept {
    const std::size_t pos = enqueue_pos_.load(std::memory_order_seq_cst);
    const std::size_t seq = cells_[pos & mask_].seq.load(std::memory_order_seq_cst);
    return static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos) >= 0;
  }

  std::unique_ptr<Cell[]> cells_;
  std::size_t mask_ = 0;
  alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
  alignas(64) std::atomic<std::size_t> dequeue_pos_{0};
  WaitPoint items_;
  WaitPoint space_;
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
