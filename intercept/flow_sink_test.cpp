#include "intercept/flow_sink.hpp"

#include <gtest/gtest.h>

namespace tervik::intercept {
namespace {

TEST(ReplyPath, QueuesWithoutBlockingAndCountsAFullQueue) {
  auto channel = std::make_shared<ReplyChannel>(2);
  auto counters = std::make_shared<GameCounters>();
  const FlowKey key{7, {10, 0, 0, 2}, 50000, {203, 0, 113, 9}, 27015};
  auto ctx = std::make_shared<FlowContext>(counters, key, 0, false);
  ReplyPath path(channel, ctx);
  const Bytes reply{1, 2, 3};
  EXPECT_TRUE(path.inject_reply(reply));
  EXPECT_TRUE(path.inject_direct(reply));
  EXPECT_FALSE(path.inject_reply(reply));  // full: dropped and counted
  EXPECT_EQ(counters->reply_queue_full.load(), 1u);
  EXPECT_FALSE(path.inject_reply(Bytes(1501, 0)));  // cannot be a UDP payload of ours

  InjectCommand cmd;
  ASSERT_TRUE(channel->try_receive(cmd));
  EXPECT_EQ(cmd.tag, InjectCommand::Tag::Reply);
  EXPECT_EQ(cmd.context->key, key);
  EXPECT_EQ(Bytes(cmd.payload.span().begin(), cmd.payload.span().end()), reply);
  ASSERT_TRUE(channel->try_receive(cmd));
  EXPECT_EQ(cmd.tag, InjectCommand::Tag::Direct);

  channel->close();
  EXPECT_FALSE(path.inject_direct(reply));  // closed: dropped, not counted as full
  EXPECT_EQ(counters->reply_queue_full.load(), 1u);
}

TEST(FlowKeyHash, KeyedAndFieldSensitive) {
  FlowKeyHash h1{}, h2{};
  h2.key[0] = 1;
  const FlowKey a{7, {10, 0, 0, 2}, 50000, {203, 0, 113, 9}, 27015};
  FlowKey b = a;
  b.dst_port = 27016;
  EXPECT_EQ(h1(a), h1(a));
  EXPECT_NE(h1(a), h1(b));
  EXPECT_NE(h1(a), h2(a));
}

}  // namespace
}  // namespace tervik::intercept
