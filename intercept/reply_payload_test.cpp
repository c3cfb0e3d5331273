#include "intercept/reply_payload.hpp"

#include <gtest/gtest.h>

#include "intercept/flow_sink.hpp"

namespace tervik::intercept {
namespace {

constexpr std::size_t kLargest = 65'507;

TEST(ReplyPayload, InlineUpTo1500AndPooledAbove) {
  LargePayloadPool pool(2, kLargest);
  struct Row {
    std::size_t size;
    LargePayloadPool* pool;
    ReplyPayload::Assigned result;
    bool borrowed;
  } rows[] = {
      {0, nullptr, ReplyPayload::Assigned::Ok, false},
      {kInlineReplyPayload, nullptr, ReplyPayload::Assigned::Ok, false},
      {kInlineReplyPayload + 1, nullptr, ReplyPayload::Assigned::TooLarge, false},
      {kInlineReplyPayload + 1, &pool, ReplyPayload::Assigned::Ok, true},
      {kLargest, &pool, ReplyPayload::Assigned::Ok, true},
      {kLargest + 1, &pool, ReplyPayload::Assigned::TooLarge, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    Bytes bytes(r.size, 0x5a);
    if (!bytes.empty()) bytes.back() = 0xa5;
    ReplyPayload p;
    ASSERT_EQ(p.assign(bytes, r.pool), r.result);
    EXPECT_EQ(p.borrowed(), r.borrowed);
    if (r.result == ReplyPayload::Assigned::Ok) {
      EXPECT_EQ(Bytes(p.span().begin(), p.span().end()), bytes);
    } else {
      EXPECT_TRUE(p.empty());
    }
  }
}

TEST(ReplyPayload, BuffersAreLentAtMostOnceAndComeBack) {
  LargePayloadPool pool(2, kLargest);
  const Bytes big(4000, 1);
  ReplyPayload a, b, c;
  ASSERT_EQ(a.assign(big, &pool), ReplyPayload::Assigned::Ok);
  ASSERT_EQ(b.assign(big, &pool), ReplyPayload::Assigned::Ok);
  EXPECT_EQ(c.assign(big, &pool), ReplyPayload::Assigned::NoBuffer);
  EXPECT_NE(a.span().data(), b.span().data());

  // A move hands the buffer on; the moved-from payload gives nothing back twice.
  ReplyPayload moved = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(moved.borrowed());
  EXPECT_EQ(c.assign(big, &pool), ReplyPayload::Assigned::NoBuffer);
  moved.clear();
  a.clear();
  ASSERT_EQ(c.assign(big, &pool), ReplyPayload::Assigned::Ok);
  EXPECT_EQ(a.assign(big, &pool), ReplyPayload::Assigned::NoBuffer);
  { ReplyPayload gone = std::move(b); }  // dropped: its buffer returns
  EXPECT_EQ(a.assign(big, &pool), ReplyPayload::Assigned::Ok);
}

TEST(ReplyPayload, ReplyPathCountsWhatItCannotQueue) {
  auto channel = std::make_shared<ReplyChannel>(8, ReplyLimits{kLargest, 1});
  auto counters = std::make_shared<GameCounters>();
  const FlowKey key{7, {10, 0, 0, 2}, 50000, {203, 0, 113, 9}, 27015};
  ReplyPath path(channel, std::make_shared<FlowContext>(counters, key, 0, false));

  ASSERT_TRUE(path.inject_reply(Bytes(kLargest, 1)));
  EXPECT_FALSE(path.inject_reply(Bytes(2000, 2)));  // the one large buffer is in flight
  EXPECT_EQ(counters->reply_queue_full.load(), 1u);
  EXPECT_TRUE(path.inject_reply(Bytes(100, 3)));  // small replies need no buffer
  EXPECT_FALSE(path.inject_reply(Bytes(kLargest + 1, 4)));
  EXPECT_EQ(counters->reply_inject_errors.load(), 1u);

  InjectCommand cmd;
  ASSERT_TRUE(channel->try_receive(cmd));
  EXPECT_EQ(cmd.payload.size(), kLargest);
  cmd.payload.clear();
  EXPECT_TRUE(path.inject_direct(Bytes(2000, 5)));

  channel->close();
  ASSERT_TRUE(channel->try_receive(cmd));
  ASSERT_TRUE(channel->try_receive(cmd));  // the large direct packet; overwriting `cmd` gave back nothing else
  EXPECT_EQ(cmd.payload.size(), 2000u);
  cmd.payload.clear();
  EXPECT_FALSE(path.inject_reply(Bytes(2000, 6)));  // closed: its buffer goes straight back
  EXPECT_EQ(counters->reply_queue_full.load(), 1u);
  ReplyPayload probe;
  EXPECT_EQ(probe.assign(Bytes(2000, 7), channel->large_pool()), ReplyPayload::Assigned::Ok);
}

}  // namespace
}  // namespace tervik::intercept
