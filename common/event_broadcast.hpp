#pragma once
// A bounded broadcast of events to any number of asynchronous subscribers.
//
// Publishers never block and never wait for slow subscribers: the newest `capacity` events are kept, and a
// subscriber that falls further behind loses the oldest ones and is told how many. Subscribers wait on one
// shared Wakeup that only publish() notifies, so a waiting subscriber never wakes another, and an event
// published between a subscriber's look at the queue and its wait still wakes it.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/wakeup.hpp"

namespace tervik {

template <class T>
class EventBroadcast {
  struct Core {
    explicit Core(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> events;         // the newest `capacity` events
    std::uint64_t first_seq = 0;  // sequence number of events.front()
    Wakeup published;
  };

 public:
  explicit EventBroadcast(std::size_t capacity) : core_(std::make_shared<Core>(capacity == 0 ? 1 : capacity)) {}

  class Subscription {
   public:
    /// Completes when an event newer than the last one taken is there (at once when one already is), or when
    /// the waiting coroutine is cancelled. Runs on any executor.
    boost::asio::awaitable<void> wait() {
      (void)co_await core_->published.until([this] {
        std::lock_guard lock(core_->mutex);
        return next_seq_ < core_->first_seq + core_->events.size();
      });
    }

    /// Takes the next event, if any. `lost` receives how many older events were dropped for this subscriber.
    [[nodiscard]] std::optional<T> try_next(std::uint64_t& lost) {
      std::lock_guard lock(core_->mutex);
      lost = 0;
      if (next_seq_ < core_->first_seq) {
        lost = core_->first_seq - next_seq_;
        next_seq_ = core_->first_seq;
      }
      if (next_seq_ >= core_->first_seq + core_->events.size()) return std::nullopt;
      T event = core_->events[static_cast<std::size_t>(next_seq_ - core_->first_seq)];
      ++next_seq_;
      return event;
    }

   private:
    friend class EventBroadcast;
    Subscription(std::shared_ptr<Core> core, std::uint64_t next) : core_(std::move(core)), next_seq_(next) {}
    std::shared_ptr<Core> core_;
    std::uint64_t next_seq_;
  };

  /// A subscriber that receives every event published from now on.
  [[nodiscard]] Subscription subscribe() {
    std::lock_guard lock(core_->mutex);
    return Subscription(core_, core_->first_seq + core_->events.size());
  }

  /// Thread-safe; never blocks on subscribers.
  void publish(T event) {
    {
      std::lock_guard lock(core_->mutex);
      core_->events.push_back(std::move(event));
      if (core_->events.size() > core_->capacity) {
        core_->events.pop_front();
        ++core_->first_seq;
      }
    }
    core_->published.notify();
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tervik
