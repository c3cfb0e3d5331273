// Heap allocations of a wait and its notification, counted per thread by the common test program's
// replacement of operator new (testing/alloc_count.hpp).
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <vector>

#include "common/wakeup.hpp"
#include "testing/alloc_count.hpp"
#include "testing/wait.hpp"

namespace tervik {
namespace {
namespace asio = boost::asio;

using testing::run_until_idle;

// A queue's reader as the transports have it: wait until there is something new, take it, wait again. Once
// the runtime's own per-thread caches hold what one round needs, a round of notify and wake-up allocates
// nothing, with one waiter or several.
TEST(WakeupAllocations, AWaitAndItsNotificationAllocateNothingOnceWarm) {
  for (const int waiters : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << waiters << " waiters");
    asio::io_context io;
    Wakeup wakeup;
    int produced = 0;
    std::vector<int> taken(static_cast<std::size_t>(waiters), 0);
    std::vector<int> waits(static_cast<std::size_t>(waiters), 0);
    for (int i = 0; i < waiters; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            const auto me = static_cast<std::size_t>(i);
            for (;;) {
              const std::uint64_t seen = wakeup.count();
              if (produced > taken[me]) {
                taken[me] = produced;
                continue;
              }
              ++waits[me];
              if (!co_await wakeup.wait(seen)) co_return;
            }
          },
          asio::detached);
    }
    run_until_idle(io);
    auto round = [&] {
      ++produced;
      wakeup.notify();
      run_until_idle(io);
    };
    for (int i = 0; i < 8; ++i) round();  // warm-up
    const std::uint64_t before = testing::allocations_on_this_thread();
    constexpr int kRounds = 200;
    for (int i = 0; i < kRounds; ++i) round();
    EXPECT_EQ(testing::allocations_on_this_thread() - before, 0u);
    for (int i = 0; i < waiters; ++i) {
      const auto me = static_cast<std::size_t>(i);
      EXPECT_EQ(taken[me], produced);
      EXPECT_EQ(waits[me], produced + 1);  // every round was a real wait, woken by its notification
    }
  }
}

}  // namespace
}  // namespace tervik
