// The bounded channel's wake-up protocol: a wake-up system call only when a receiver sleeps and the queue was
// empty, and never a lost wake-up (each stress below hangs if one is lost).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_channel.hpp"
#include "testing/alloc_count.hpp"
#include "testing/thread_state.hpp"
#include "testing/wait.hpp"

namespace tervik::platform {
namespace {

using namespace std::chrono_literals;
using tervik::testing::eventually;
using tervik::testing::thread_state;

/// A thread blocked in receive() on `ch`, with what it received.
struct SleepingReceiver {
  explicit SleepingReceiver(BoundedChannel<int>& ch)
      : thread([this, &ch] {
          tid = static_cast<pid_t>(::syscall(SYS_gettid));
          int v = 0;
          while (ch.receive(v)) got.push_back(v);
          done = true;
        }) {}
  /// True once the thread sleeps inside receive(): registered, and blocked in the kernel.
  [[nodiscard]] bool asleep(const BoundedChannel<int>& ch) const {
    return tid.load() != 0 && ch.sleeping_receivers() == 1 && thread_state(tid.load()) == 'S';
  }
  std::atomic<pid_t> tid{0};
  std::vector<int> got;
  std::atomic<bool> done{false};
  std::thread thread;
};

TEST(BoundedChannelWakeUps, NoWakeUpCallWhileNobodySleeps) {
  BoundedChannel<int> ch(8);
  int v = 0;
  for (int round = 0; round < 1000; ++round) {
    for (int i = 0; i < 8; ++i) ASSERT_EQ(ch.try_send(i), SendResult::Sent);
    EXPECT_EQ(ch.try_send(8), SendResult::Full);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ch.receive(v));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ch.send_blocking(i));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(ch.try_receive(v));
  }
  EXPECT_EQ(ch.receiver_wakes(), 0u);
  EXPECT_EQ(ch.sender_wakes(), 0u);
}

TEST(BoundedChannelWakeUps, ASleepingReceiverIsWokenByTheFirstCommandOnly) {
  BoundedChannel<int> ch(8);
  SleepingReceiver r(ch);
  ASSERT_TRUE(eventually([&] { return r.asleep(ch); }));

  // Quiet sends wake nobody, and a command behind a waiting one does not either: both are left to whoever
  // takes the first, here the quiet sender itself, as its contract says.
  ASSERT_EQ(ch.try_send_quietly_with([](int& slot) { slot = 1; }), SendResult::Sent);
  ASSERT_EQ(ch.try_send(2), SendResult::Sent);
  EXPECT_EQ(ch.receiver_wakes(), 0u);
  int v = 0;
  ASSERT_TRUE(ch.try_receive(v));
  ASSERT_TRUE(ch.try_receive(v));
  EXPECT_TRUE(r.asleep(ch));

  // The first command of an empty queue wakes the sleeper, once.
  ASSERT_EQ(ch.try_send(3), SendResult::Sent);
  EXPECT_EQ(ch.receiver_wakes(), 1u);
  ch.close();
  r.thread.join();
  EXPECT_EQ(r.got, std::vector<int>{3});
}

TEST(BoundedChannelWakeUps, CloseWakesASleepingReceiverAndASenderWaitingForRoom) {
  BoundedChannel<int> ch(2);
  SleepingReceiver r(ch);
  ASSERT_TRUE(eventually([&] { return r.asleep(ch); }));
  ch.close();
  r.thread.join();
  EXPECT_TRUE(r.done);

  BoundedChannel<int> full(2);
  ASSERT_EQ(full.try_send(1), SendResult::Sent);
  ASSERT_EQ(full.try_send(2), SendResult::Sent);
  std::atomic<pid_t> tid{0};
  std::atomic<int> result{-1};
  std::thread sender([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    result = full.send_blocking(3) ? 1 : 0;
  });
  ASSERT_TRUE(eventually([&] { return tid.load() != 0 && thread_state(tid.load()) == 'S'; }));
  EXPECT_EQ(result.load(), -1);
  full.close();
  sender.join();
  EXPECT_EQ(result.load(), 0);
}

// Two threads hand one token back and forth: every hand-off finds the other side asleep or about to sleep,
// the window where a wake-up is lost if the protocol has one.
TEST(BoundedChannelWakeUps, PingPongNeverLosesAWakeUp) {
  constexpr int kRounds = 20'000;
  BoundedChannel<int> there(4), back(4);
  std::thread peer([&] {
    int v = 0;
    for (int i = 0; i < kRounds; ++i) {
      if (!there.receive(v)) return;
      (void)back.try_send(v + 1);
    }
  });
  int v = 0;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(there.try_send(i), SendResult::Sent);
    ASSERT_TRUE(back.receive(v));
    ASSERT_EQ(v, i + 1);
  }
  peer.join();
  // At most one wake-up call per command.
  EXPECT_LE(there.receiver_wakes(), static_cast<std::uint64_t>(kRounds));
  EXPECT_LE(back.receiver_wakes(), static_cast<std::uint64_t>(kRounds));
}

// Several senders race for cells while the receiver keeps falling asleep: a sender whose cell is not the
// first waiting relies on the one before it, which must then wake the receiver.
TEST(BoundedChannelWakeUps, ManySendersAndASleepyReceiverLoseNothing) {
  constexpr int kSenders = 4, kEach = 25'000;
  BoundedChannel<int> ch(16);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        while (ch.try_send(s * kEach + i) == SendResult::Full) std::this_thread::yield();
        if (i % 64 == 0) std::this_thread::yield();  // let the receiver drain and sleep now and then
      }
    });
  }
  std::vector<int> last(kSenders, -1);
  for (int n = 0; n < kSenders * kEach; ++n) {
    int v = 0;
    ASSERT_TRUE(ch.receive(v));
    const int s = v / kEach;
    ASSERT_GT(v, last[s]);
    last[s] = v;
  }
  for (auto& t : senders) t.join();
  int v = 0;
  EXPECT_FALSE(ch.try_receive(v));
  EXPECT_LE(ch.receiver_wakes(), static_cast<std::uint64_t>(kSenders * kEach));
}

// Datagrams handed from a capture thread to its reader as the capture does it: the sender copies each one from
// its own buffer, the reader takes each into its one buffer. Once every cell has carried a buffer, the buffers
// only go round, on either side.
TEST(BoundedChannelBuffers, AWarmHandOffOfDatagramsAllocatesNothingOnEitherSide) {
  using Bytes = std::vector<std::uint8_t>;
  for (const std::size_t size : {std::size_t{64}, std::size_t{1200}}) {
    SCOPED_TRACE(size);
    BoundedChannel<Bytes> there(8);
    BoundedChannel<int> back(8);
    const int warm_up = static_cast<int>(2 * there.capacity()), rounds = 256;
    std::atomic<std::uint64_t> reader_allocations{0};
    std::thread reader([&] {
      Bytes got;
      std::uint64_t base = 0;
      for (int n = 0; there.receive(got); ++n) {
        if (n == warm_up) base = testing::allocations_on_this_thread();
        (void)back.try_send(got.size() == size && got.front() == static_cast<std::uint8_t>(n) ? 1 : 0);
      }
      reader_allocations = testing::allocations_on_this_thread() - base;
    });
    Bytes datagram(size);
    int intact = 0;
    std::uint64_t base = 0;
    for (int n = 0; n < warm_up + rounds; ++n) {
      if (n == warm_up) base = testing::allocations_on_this_thread();
      datagram.front() = static_cast<std::uint8_t>(n);
      ASSERT_EQ(there.try_send(datagram), SendResult::Sent);
      int ok = 0;
      ASSERT_TRUE(back.receive(ok));
      intact += ok;
    }
    const std::uint64_t sender_allocations = testing::allocations_on_this_thread() - base;
    there.close();
    reader.join();
    EXPECT_EQ(intact, warm_up + rounds);
    EXPECT_EQ(sender_allocations, 0u);
    EXPECT_EQ(reader_allocations.load(), 0u);
  }
}

// One jumbo datagram must not leave its buffer going round the ring: the reader frees it instead of handing
// it back, so no later receive gives the reader a buffer above the kept size.
TEST(BoundedChannelBuffers, AJumboBufferIsNotKeptInTheRing) {
  using Bytes = std::vector<std::uint8_t>;
  BoundedChannel<Bytes> ch(4);
  Bytes got;
  const Bytes small(200, 1), jumbo(kKeptBufferBytes * 4, 2);
  for (std::size_t i = 0; i < 2 * ch.capacity(); ++i) {
    ASSERT_EQ(ch.try_send(small), SendResult::Sent);
    ASSERT_TRUE(ch.try_receive(got));
  }
  ASSERT_EQ(ch.try_send(jumbo), SendResult::Sent);
  ASSERT_TRUE(ch.try_receive(got));
  ASSERT_EQ(got, jumbo);
  for (std::size_t i = 0; i < 4 * ch.capacity(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(ch.try_send(small), SendResult::Sent);
    ASSERT_TRUE(ch.try_receive(got));
    ASSERT_EQ(got, small);
    EXPECT_LE(got.capacity(), kKeptBufferBytes);
  }
}

}  // namespace
}  // namespace tervik::platform
