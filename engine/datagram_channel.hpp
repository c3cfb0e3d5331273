#pragma once
// The channels that carry game datagrams between the capture, the session loop and injection. Datagrams are
// pooled buffers, and a channel queues them in a ring that grows to its capacity once and is then reused, so
// a datagram passing through allocates nothing.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/basic_concurrent_channel.hpp>
#include <boost/asio/experimental/channel_traits.hpp>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "common/datagram_pool.hpp"

namespace tervik::engine {

/// A first-in first-out queue in one ring of slots that doubles when full and never shrinks.
template <class T>
class RingQueue {
 public:
  RingQueue() = default;
  RingQueue(RingQueue&& o) noexcept { steal(o); }
  RingQueue& operator=(RingQueue&& o) noexcept {
    if (this != &o) {
      clear();
      steal(o);
    }
    return *this;
  }
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() { clear(); }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t capacity() const noexcept { return cap_; }
  void push_back(T&& v) {
    if (size_ == cap_) grow();
    ::new (static_cast<void*>(at(head_ + size_))) T(std::move(v));
    ++size_;
  }
  void push_back(const T& v) {
    T copy(v);
    push_back(std::move(copy));
  }
  [[nodiscard]] T& front() noexcept { return *at(head_); }
  void pop_front() noexcept {
    at(head_)->~T();
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
  }
  void clear() noexcept {
    while (size_ > 0) pop_front();
  }

 private:
  struct alignas(T) Slot {
    std::byte bytes[sizeof(T)];
  };
  T* at(std::size_t i) noexcept { return std::launder(reinterpret_cast<T*>(slots_[i & (cap_ - 1)].bytes)); }
  void grow() {
    const std::size_t cap = cap_ == 0 ? 16 : cap_ * 2;
    auto slots = std::make_unique<Slot[]>(cap);
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = at(head_ + i);
      ::new (static_cast<void*>(slots[i].bytes)) T(std::move(*from));
      from->~T();
    }
    slots_ = std::move(slots);
    cap_ = cap;
    head_ = 0;
  }
  void steal(RingQueue& o) noexcept {
    slots_ = std::move(o.slots_);
    cap_ = std::exchange(o.cap_, 0);
    head_ = std::exchange(o.head_, 0);
    size_ = std::exchange(o.size_, 0);
  }

  std::unique_ptr<Slot[]> slots_;
  std::size_t cap_ = 0;  // zero or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

/// The standard channel behaviour, queued in a RingQueue instead of a deque (which allocates a block every
/// few messages as it moves along).
template <class... Signatures>
struct RingChannelTraits : boost::asio::experimental::channel_traits<Signatures...> {
  template <class... NewSignatures>
  struct rebind {
    using other = RingChannelTraits<NewSignatures...>;
  };
  template <class Element>
  struct container {
    using type = RingQueue<Element>;
  };
};

using DatagramChannel =
    boost::asio::experimental::basic_concurrent_channel<boost::asio::any_io_executor, RingChannelTraits<>,
                                                        void(boost::system::error_code, PooledDatagram)>;
inline constexpr std::size_t kDatagramChannelCapacity = 1024;

/// Buffers of one session's pool: enough for both channels' worth in flight; a datagram beyond that, or
/// larger than a buffer (jumbo game datagrams), goes on the heap.
inline constexpr std::size_t kSessionPoolBuffers = 2 * kDatagramChannelCapacity;
inline constexpr std::size_t kSessionPoolBufferSize = 2048;

}  // namespace tervik::engine
