#include "common/event_broadcast.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

namespace tervik {
namespace {
namespace asio = boost::asio;

TEST(EventBroadcast, EachSubscriberGetsWhatCameAfterItAndCountsWhatItLost) {
  EventBroadcast<int> events(3);
  events.publish(0);  // before anyone subscribed: nobody gets it
  auto slow = events.subscribe();
  auto quick = events.subscribe();
  std::uint64_t lost = 0;
  for (int i = 1; i <= 2; ++i) events.publish(i);
  EXPECT_EQ(quick.try_next(lost), 1);
  EXPECT_EQ(quick.try_next(lost), 2);
  EXPECT_EQ(quick.try_next(lost), std::nullopt);
  for (int i = 3; i <= 5; ++i) events.publish(i);

  // Three are kept: the slow subscriber lost 1 and 2, told once, then reads on.
  EXPECT_EQ(slow.try_next(lost), 3);
  EXPECT_EQ(lost, 2u);
  EXPECT_EQ(slow.try_next(lost), 4);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(quick.try_next(lost), 3);
  EXPECT_EQ(lost, 0u);
}

TEST(EventBroadcast, WaitEndsAtOnceWhenAnEventIsThereElseAtTheNextPublish) {
  asio::io_context io;
  EventBroadcast<std::string> events(4);
  auto a = events.subscribe();
  auto b = events.subscribe();
  int woke_a = 0, woke_b = 0;
  auto waiter = [](EventBroadcast<std::string>::Subscription& s, int& woke) -> asio::awaitable<void> {
    co_await s.wait();
    ++woke;
  };
  asio::co_spawn(io, waiter(a, woke_a), [](std::exception_ptr) {});
  asio::co_spawn(io, waiter(b, woke_b), [](std::exception_ptr) {});
  io.poll();
  io.restart();
  EXPECT_EQ(woke_a + woke_b, 0) << "two waiting subscribers do not wake each other";

  events.publish("x");
  io.poll();
  io.restart();
  EXPECT_EQ(woke_a, 1);
  EXPECT_EQ(woke_b, 1);

  // b has not taken "x": its next wait ends at once.
  asio::co_spawn(io, waiter(b, woke_b), [](std::exception_ptr) {});
  io.poll();
  EXPECT_EQ(woke_b, 2);
}

}  // namespace
}  // namespace tervik
