#include "common/wakeup.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "common/with_deadline.hpp"
#include "testing/wait.hpp"

namespace tervik {
namespace {
namespace asio = boost::asio;

using testing::run_until_idle;

TEST(Wakeup, WaitersNeverWakeEachOtherAndOneNotifyWakesThemAll) {
  asio::io_context io;
  Wakeup wakeup;
  bool ready = false;
  int passes[2] = {0, 0};
  std::optional<bool> result[2];
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<bool> {
          co_return co_await wakeup.until([&] {
            ++passes[i];
            return ready;
          });
        },
        [&, i](std::exception_ptr, bool ok) { result[i] = ok; });
  }
  EXPECT_LT(run_until_idle(io), 100u);
  EXPECT_EQ(passes[0], 1);
  EXPECT_EQ(passes[1], 1);

  wakeup.notify();  // the condition still does not hold: each looks once more and waits again
  EXPECT_LT(run_until_idle(io), 100u);
  EXPECT_EQ(passes[0], 2);
  EXPECT_EQ(passes[1], 2);

  ready = true;
  wakeup.notify();
  run_until_idle(io);
  EXPECT_EQ(result[0], true);
  EXPECT_EQ(result[1], true);
  EXPECT_EQ(passes[0], 3);
  EXPECT_EQ(passes[1], 3);
}

TEST(Wakeup, NotificationBetweenLookingAndWaitingIsKept) {
  asio::io_context io;
  Wakeup wakeup;
  const std::uint64_t seen = wakeup.count();
  wakeup.notify();  // after the waiter looked at its condition, before it waits
  std::optional<bool> woke;
  asio::co_spawn(io, wakeup.wait(seen), [&](std::exception_ptr, bool ok) { woke = ok; });
  run_until_idle(io);
  EXPECT_EQ(woke, true);

  // A wait that names the current count waits for the next notification.
  std::optional<bool> next;
  asio::co_spawn(io, wakeup.wait(wakeup.count()), [&](std::exception_ptr, bool ok) { next = ok; });
  run_until_idle(io);
  EXPECT_FALSE(next.has_value());
  wakeup.notify();
  run_until_idle(io);
  EXPECT_EQ(next, true);
}

TEST(Wakeup, CancelledOrOrphanedWaitEndsFalse) {
  asio::io_context io;
  auto wakeup = std::make_unique<Wakeup>();
  asio::cancellation_signal cancel;
  std::optional<bool> cancelled;
  asio::co_spawn(io, wakeup->wait(wakeup->count()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, bool ok) { cancelled = ok; }));
  std::optional<bool> orphaned;
  asio::co_spawn(io, wakeup->wait(wakeup->count()), [&](std::exception_ptr, bool ok) { orphaned = ok; });
  run_until_idle(io);
  EXPECT_FALSE(cancelled.has_value());

  cancel.emit(asio::cancellation_type::terminal);
  run_until_idle(io);
  EXPECT_EQ(cancelled, false);
  EXPECT_FALSE(orphaned.has_value());

  wakeup.reset();  // the owner goes away while a wait is pending
  run_until_idle(io);
  EXPECT_EQ(orphaned, false);
}

TEST(Wakeup, OutlivesTheExecutionContextOfAPendingWait) {
  Wakeup wakeup;
  {
    asio::io_context io;
    asio::co_spawn(io, wakeup.wait(wakeup.count()), asio::detached);
    run_until_idle(io);
  }  // the context, and with it the pending wait, goes first (as at a service's stop)
  wakeup.notify();
}

TEST(Wakeup, NotificationsFromAnotherThreadAreNeverLost) {
  // The waiter runs on a strand of a pool, the notifier on a thread of its own; the waiter must see the last
  // value however the two interleave.
  constexpr int kRounds = 20'000;
  asio::thread_pool pool(2);
  auto strand = asio::make_strand(pool);
  Wakeup wakeup;
  std::atomic<int> value{0};
  std::promise<int> seen_last;
  auto done = seen_last.get_future();
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        int last = 0;
        while (last < kRounds) {
          if (!co_await wakeup.until([&] { return value.load() > last; })) co_return;
          last = value.load();
        }
        seen_last.set_value(last);
      },
      [](std::exception_ptr) {});
  std::thread notifier([&] {
    for (int i = 1; i <= kRounds; ++i) {
      value.store(i);
      wakeup.notify();
    }
  });
  notifier.join();
  // Only a guard against a hang: a lost wake-up never completes.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(done.get(), kRounds);
  pool.join();
}

TEST(Wakeup, WaitsCancelledWhileAnotherThreadNotifiesLeaveNothingBehind) {
  // Each wait lives only as long as its coroutine frame: a wait ended by its deadline must leave the list
  // before it goes, even while another thread is notifying (ASan sees a notifier touching a wait that is gone).
  constexpr int kRounds = 5'000;
  asio::thread_pool pool(2);
  auto strand = asio::make_strand(pool);
  Wakeup wakeup;
  std::atomic<bool> waiting_done{false};
  std::promise<std::pair<int, int>> outcome;  // (woken, timed out)
  auto done = outcome.get_future();
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        int woken = 0, timed_out = 0;
        for (int i = 0; i < kRounds; ++i) {
          // A deadline already past: the timer races the notifier for every wait.
          if (co_await with_deadline(wakeup.wait(wakeup.count()), MonoClock::now())) {
            ++woken;
          } else {
            ++timed_out;
          }
        }
        waiting_done = true;
        // The list is still sound: a plain wait is woken by the next notification.
        if (co_await wakeup.wait(wakeup.count())) ++woken;
        outcome.set_value({woken, timed_out});
      },
      [](std::exception_ptr) {});
  std::thread notifier([&] {
    while (!waiting_done.load()) wakeup.notify();
    // Keep notifying until the last wait has seen one.
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) wakeup.notify();
  });
  // Only a guard against a hang.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  notifier.join();
  const auto [woken, timed_out] = done.get();
  EXPECT_EQ(woken + timed_out, kRounds + 1);
  EXPECT_GE(woken, 1);
  pool.join();
}

}  // namespace
}  // namespace tervik
