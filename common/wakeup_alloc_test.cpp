// Heap allocations of a wait and its notification. This file replaces the global operator new of the common
// test program to count, per thread, every allocation; the other tests of the program only pay the count.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "common/wakeup.hpp"
#include "testing/wait.hpp"

// The replacements below pair malloc with free on purpose; GCC cannot see that across the replaced operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local std::uint64_t t_allocations = 0;

void* counted_alloc(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* counted_aligned_alloc(std::size_t n, std::align_val_t a) {
  ++t_allocations;
  const auto al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) {
  return counted_alloc(n);
}
void* operator new[](std::size_t n) {
  return counted_alloc(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return counted_aligned_alloc(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_aligned_alloc(n, a);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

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
    const std::uint64_t before = t_allocations;
    constexpr int kRounds = 200;
    for (int i = 0; i < kRounds; ++i) round();
    EXPECT_EQ(t_allocations - before, 0u);
    for (int i = 0; i < waiters; ++i) {
      const auto me = static_cast<std::size_t>(i);
      EXPECT_EQ(taken[me], produced);
      EXPECT_EQ(waits[me], produced + 1);  // every round was a real wait, woken by its notification
    }
  }
}

}  // namespace
}  // namespace tervik
