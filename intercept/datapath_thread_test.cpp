#include "intercept/datapath_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace tervik::intercept {
namespace {

using namespace std::chrono_literals;

TEST(DatapathThread, TimerDueTimes) {
  struct Row {
    std::int64_t ticks, frequency, due;
  };
  const Row rows[] = {{0, 10'000'000, 1},   {-5, 10'000'000, 1},      {1, 10'000'000, 1},
                      {25, 10'000'000, 25}, {3, 1'000'000'000, 1},    {1000, 1'000'000, 10'000}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ticks);
    EXPECT_EQ(timer_due_100ns(r.ticks, r.frequency), r.due);
  }
}

TEST(DatapathThread, TimerArmFireAndCancel) {
  auto t = create_waitable_timer();
  ASSERT_TRUE(t);
  cancel_timer(*t);  // not armed: nothing happens
  EXPECT_FALSE(t->armed);
  ASSERT_TRUE(arm_timer(*t, 0, 10'000'000));  // 100 ns
  EXPECT_TRUE(t->armed);
  EXPECT_EQ(platform::wait_any({t->timer.fd()}, 5000ms).value(), 0);
  ASSERT_TRUE(arm_timer(*t, 36'000'000'000, 10'000'000));  // an hour
  cancel_timer(*t);
  EXPECT_FALSE(t->armed);
  EXPECT_EQ(platform::wait_any({t->timer.fd()}, 0ms).value(), platform::kWaitTimeout);
}

TEST(DatapathThread, SpawnedThreadRunsWithoutPrivilege) {
  std::atomic<bool> ran{false};
  auto th = spawn_named_thread("hvz-wfp-datapath", [&] {
    auto reg = set_datapath_thread_priority("hvz-wfp-datapath");
    EXPECT_TRUE(reg.has_value());
    ran = true;
  });
  ASSERT_TRUE(th);
  th->join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(qpc_frequency().value(), 10'000'000);
}

TEST(DatapathThread, HoldQueueLimits) {
  using Addr = std::array<std::uint8_t, 80>;
  HoldQueue<Addr> q;
  const Bytes small(10, 0xab);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(hold_packet(q, small, Addr{}));
  EXPECT_FALSE(hold_packet(q, small, Addr{}));  // records exhausted although bytes are free
  EXPECT_EQ(q.records.size(), 256u);

  HoldQueue<Addr> q2;
  const Bytes big(409'600 - 100, 1);
  ASSERT_TRUE(hold_packet(q2, big, Addr{}));
  EXPECT_FALSE(hold_packet(q2, Bytes(101, 2), Addr{}));  // bytes exhausted although records are free
  Addr a{};
  a[0] = 7;
  ASSERT_TRUE(hold_packet(q2, Bytes(100, 3), a));
  EXPECT_EQ(q2.bytes.size(), 409'600u);
  EXPECT_EQ(q2.records[1].offset, 409'500u);
  EXPECT_EQ(q2.records[1].length, 100u);
  EXPECT_EQ(q2.records[1].address[0], 7);
}

}  // namespace
}  // namespace tervik::intercept
