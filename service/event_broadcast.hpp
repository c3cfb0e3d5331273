#pragma once
// A bounded broadcast of events to any number of asynchronous subscribers.
//
// Publishers never block and never wait for slow subscribers: the newest `capacity` events are kept, and a
// subscriber that falls further behind loses the oldest ones and is told how many. Each subscriber waits on a
// timer of its own executor, which a publish wakes through that executor, so a subscriber coroutine that runs
// on a strand sees every wake-up in order with its own work.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tervik::service {

template <class T>
class EventBroadcast {
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    boost::asio::steady_timer timer;
  };

  struct Core {
    explicit Core(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> events;          // the newest `capacity` events
    std::uint64_t first_seq = 0;   // sequence number of events.front()
    std::vector<std::weak_ptr<Waiter>> waiters;
  };

 public:
  explicit EventBroadcast(std::size_t capacity) : core_(std::make_shared<Core>(capacity == 0 ? 1 : capacity)) {}

  class Subscription {
   public:
    /// Completes when an event newer than the last one taken is there (at once when one already is). Must run
    /// on the executor given to subscribe(), which must be a strand (or single-threaded).
    boost::asio::awaitable<void> wait() {
      while (true) {
        {
          std::lock_guard lock(core_->mutex);
          if (next_seq_ < core_->first_seq + core_->events.size()) co_return;
          waiter_->timer.expires_at(boost::asio::steady_timer::time_point::max());
        }
        boost::system::error_code ec;
        co_await waiter_->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        // A wake-up from publish() also reads as operation_aborted; only the caller's cancellation ends the wait.
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
      }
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
    Subscription(std::shared_ptr<Core> core, std::shared_ptr<Waiter> waiter, std::uint64_t next)
        : core_(std::move(core)), waiter_(std::move(waiter)), next_seq_(next) {}
    std::shared_ptr<Core> core_;
    std::shared_ptr<Waiter> waiter_;
    std::uint64_t next_seq_;
  };

  /// A subscriber that receives every event published from now on; `ex` runs its wake-ups.
  [[nodiscard]] Subscription subscribe(boost::asio::any_io_executor ex) {
    auto waiter = std::make_shared<Waiter>(std::move(ex));
    std::lock_guard lock(core_->mutex);
    std::erase_if(core_->waiters, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
    core_->waiters.push_back(waiter);
    return Subscription(core_, std::move(waiter), core_->first_seq + core_->events.size());
  }

  void publish(T event) {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lock(core_->mutex);
      core_->events.push_back(std::move(event));
      if (core_->events.size() > core_->capacity) {
        core_->events.pop_front();
        ++core_->first_seq;
      }
      for (const auto& w : core_->waiters) {
        if (auto s = w.lock()) wake.push_back(std::move(s));
      }
    }
    for (auto& w : wake) {
      boost::asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
    }
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tervik::service
