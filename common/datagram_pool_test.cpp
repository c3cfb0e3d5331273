// Lending and returning datagram buffers: contents, the heap fallback, moves, and many threads at once.
#include "common/datagram_pool.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tervik {
namespace {

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

TEST(DatagramPool, LendsItsBuffersAndFallsBackToTheHeapOnlyWhenItMust) {
  auto pool = DatagramPool::create(2, 64);
  const struct {
    const char* what;
    std::size_t len;
    bool pooled;
  } cases[] = {
      {"empty", 0, true},
      {"fits", 64, true},
      {"larger than a buffer", 65, false},
  };
  for (const auto& c : cases) {
    const Bytes want = pattern(c.len, 7);
    const PooledDatagram d = pool->copy_of(want);
    EXPECT_EQ(d.pooled(), c.pooled) << c.what;
    EXPECT_EQ(d.to_bytes(), want) << c.what;
    EXPECT_EQ(pool->free_count(), c.pooled ? 1u : 2u) << c.what;
  }
  EXPECT_EQ(pool->free_count(), 2u) << "each buffer came back when its datagram went";

  auto a = pool->copy_of(pattern(8, 1));
  auto b = pool->copy_of(pattern(8, 2));
  const auto c = pool->copy_of(pattern(8, 3));
  EXPECT_TRUE(a.pooled() && b.pooled());
  EXPECT_FALSE(c.pooled()) << "every buffer lent: the heap holds it, nothing is lost";
  EXPECT_EQ(c.to_bytes(), pattern(8, 3));
  EXPECT_EQ(pool->free_count(), 0u);
}

TEST(DatagramPool, MovesHandTheBufferOnAndReturnItExactlyOnce) {
  auto pool = DatagramPool::create(3, 32);
  auto a = pool->copy_of(pattern(10, 1));
  const std::uint8_t* where = a.data();
  PooledDatagram moved(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(a.pooled());
  EXPECT_EQ(moved.data(), where) << "no copy on a move";
  EXPECT_EQ(pool->free_count(), 2u);

  auto b = pool->copy_of(pattern(5, 2));
  b = std::move(moved);  // b's own buffer goes back, moved's is now b's
  EXPECT_EQ(b.to_bytes(), pattern(10, 1));
  EXPECT_EQ(pool->free_count(), 2u);
  b = PooledDatagram(pattern(4, 9));  // a heap datagram replaces a pooled one
  EXPECT_FALSE(b.pooled());
  EXPECT_EQ(b.to_bytes(), pattern(4, 9));
  EXPECT_EQ(pool->free_count(), 3u);

  // The last buffer returned is the next one lent: it is the one still in the cache.
  const std::uint8_t* x_buffer = nullptr;
  {
    auto x = pool->copy_of(pattern(3, 0));
    auto y = pool->copy_of(pattern(3, 0));
    x_buffer = x.data();
  }  // y goes back, then x
  const auto again = pool->copy_of(pattern(3, 0));
  EXPECT_EQ(again.data(), x_buffer);
  EXPECT_EQ(pool->free_count(), 2u);
}

TEST(DatagramPool, ADatagramKeepsItsPoolAlive) {
  auto pool = DatagramPool::create(1, 16);
  auto d = pool->copy_of(pattern(16, 4));
  pool.reset();
  EXPECT_EQ(d.to_bytes(), pattern(16, 4));  // still readable; returned to the pool as it goes
}

TEST(DatagramPool, ThreadsLendingAndReturningAtOnceNeverShareABuffer) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20'000;
  auto pool = DatagramPool::create(6, 16);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const auto seed = static_cast<std::uint8_t>(t * 64 + r);
        auto a = pool->copy_of(pattern(16, seed));
        auto b = pool->copy_of(pattern(16, static_cast<std::uint8_t>(seed + 1)));
        if (a.to_bytes() != pattern(16, seed) || b.to_bytes() != pattern(16, static_cast<std::uint8_t>(seed + 1)))
          wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0) << "a buffer lent twice at once was overwritten";
  EXPECT_EQ(pool->free_count(), 6u);
}

}  // namespace
}  // namespace tervik
