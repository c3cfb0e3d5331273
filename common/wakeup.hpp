#pragma once
// A wake-up for coroutines that wait for a condition kept elsewhere (a queue, a flag of their owner).
//
// Waiters never arm anything that another waiter waits on: each wait names how many notifications it has
// already seen and completes once there is a later one, at once when there already is. A notification that
// falls between looking at the condition and starting the wait is therefore never lost, and waiters cannot
// wake each other. notify() wakes every pending wait; each waiter then looks at its condition again.
//
//   for (;;) {                           // what until() does
//     const auto seen = wakeup.count();  // before the condition
//     if (condition()) break;
//     if (!co_await wakeup.wait(seen)) return;  // cancelled
//   }
//
// notify() may be called from any thread and never runs a waiter inline: a waiter resumes on its own executor.
// A wait keeps its state in the waiting coroutine's frame, so a round of wait and notify allocates nothing of
// its own (a queue's reader woken once per message pays no allocation for it).
// The condition itself must be safe to read where the waiter runs (one strand, or under the owner's lock).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

namespace tervik {

class Wakeup {
 public:
  Wakeup();
  /// Pending waits end as cancelled.
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  /// How many notifications there have been. Read it before looking at the condition.
  [[nodiscard]] std::uint64_t count() const noexcept;

  /// Wakes every pending wait and every later wait that names an older count. Thread-safe; never blocks.
  void notify() noexcept;

  /// Completes with true once count() is past `seen` (at once when it already is); false when the waiting
  /// coroutine is cancelled meanwhile.
  [[nodiscard]] boost::asio::awaitable<bool> wait(std::uint64_t seen);

  /// Waits until `condition()` holds, looking at it again after every notification. True when it holds,
  /// false when the waiting coroutine is cancelled first.
  template <class Condition>
  [[nodiscard]] boost::asio::awaitable<bool> until(Condition condition) {
    for (;;) {
      const std::uint64_t seen = count();
      if (condition()) co_return true;
      if (!co_await wait(seen)) co_return false;
    }
  }

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tervik
