// The reply bridge: what the loop queued reaches injection whole and in order, a burst at a time, and the bridge
// ends when either side closes, also in the middle of a burst.
#include "engine/game_capture_starter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tervik::engine {
namespace {

namespace asio = boost::asio;

struct ReplyBridge : ::testing::Test {
  // Runs the bridge until it waits for more or has ended; true when it has ended.
  bool run_bridge() {
    if (!spawned) {
      spawned = true;
      asio::co_spawn(io, bridge_replies(from_loop, to_injection), [&](std::exception_ptr) { ended = true; });
    }
    io.restart();
    io.poll();
    return ended;
  }
  void queue(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      Bytes d(3 + i % 5, static_cast<std::uint8_t>(i));
      ASSERT_TRUE(from_loop->try_send(boost::system::error_code{}, PooledDatagram(std::move(d))));
    }
  }

  asio::io_context io;
  bool spawned = false, ended = false;
  std::shared_ptr<DatagramChannel> from_loop =
      std::make_shared<DatagramChannel>(io.get_executor(), kDatagramChannelCapacity);
  std::shared_ptr<intercept::GameDatagramChannel> to_injection =
      std::make_shared<intercept::GameDatagramChannel>(kDatagramChannelCapacity);
};

TEST_F(ReplyBridge, AQueuedBurstLongerThanOneBatchReachesInjectionInOrder) {
  queue(200);
  EXPECT_FALSE(run_bridge());  // took the burst and waits for more
  Bytes got;
  for (std::size_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(to_injection->try_receive(got)) << i;
    EXPECT_EQ(got, Bytes(3 + i % 5, static_cast<std::uint8_t>(i))) << i;
  }
  EXPECT_FALSE(to_injection->try_receive(got));
  from_loop->close();
  EXPECT_TRUE(run_bridge());
}

TEST_F(ReplyBridge, AClosedInjectionEndsTheBridgeInTheMiddleOfABurst) {
  queue(10);
  to_injection->close();
  ASSERT_TRUE(run_bridge());  // the loop's channel is still open: only the closed injection ended it
  // It stopped at the first refused datagram and left the rest.
  std::size_t left = 0;
  while (from_loop->try_receive([&](boost::system::error_code, PooledDatagram) { ++left; })) {
  }
  EXPECT_EQ(left, 9u);
}

}  // namespace
}  // namespace tervik::engine
