#include "intercept/flow_sink.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "testing/wait.hpp"

namespace tervik::intercept {
namespace {

using tervik::testing::eventually;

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

// A channel that injects directly: each command goes to its function at once, on the giving thread, nothing queued;
// a payload no datagram of the path can carry is still refused first.
struct DirectSeen {
  static inline std::vector<std::pair<InjectCommand::Tag, Bytes>> calls;
  static inline bool answer = true;
  static bool inject(InjectCommand::Tag tag, const FlowContext& ctx, ByteSpan payload) {
    calls.emplace_back(tag, Bytes(payload.begin(), payload.end()));
    if (!answer) bump(ctx.counters->reply_inject_errors);
    return answer;
  }
};

TEST(ReplyPath, AChannelThatInjectsDirectlySendsOnTheGivingThreadAndQueuesNothing) {
  auto channel = std::make_shared<ReplyChannel>(2);
  channel->inject_directly(&DirectSeen::inject);
  auto counters = std::make_shared<GameCounters>();
  auto ctx = std::make_shared<FlowContext>(counters, FlowKey{}, 0, false);
  ReplyPath path(channel, ctx);
  DirectSeen::calls.clear();
  const Bytes reply{9, 8, 7};
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(path.inject_reply(reply)) << "never full: nothing waits in the channel";
  EXPECT_TRUE(path.inject_direct(reply));
  DirectSeen::answer = false;
  EXPECT_FALSE(path.inject_reply(reply)) << "a failed send is the path's answer";
  DirectSeen::answer = true;
  EXPECT_FALSE(path.inject_reply(Bytes(1501, 0)));
  ASSERT_EQ(DirectSeen::calls.size(), 6u) << "the oversized payload never reached the function";
  EXPECT_EQ(DirectSeen::calls[0].first, InjectCommand::Tag::Reply);
  EXPECT_EQ(DirectSeen::calls[0].second, reply);
  EXPECT_EQ(DirectSeen::calls[4].first, InjectCommand::Tag::Direct);
  EXPECT_EQ(counters->reply_inject_errors.load(), 2u);
  EXPECT_EQ(counters->reply_queue_full.load(), 0u);
  InjectCommand cmd;
  EXPECT_FALSE(channel->try_receive(cmd));

  channel->close();  // the datapath stopped: a sink that still holds its path sends nothing more
  EXPECT_FALSE(path.inject_reply(reply));
  EXPECT_EQ(DirectSeen::calls.size(), 6u);
}

/// An injection thread's stand-in: counts what it receives, and tells when it sleeps in receive().
struct InjectThread {
  explicit InjectThread(ReplyChannel& ch)
      : channel(ch), thread([this] {
          tid = static_cast<pid_t>(::syscall(SYS_gettid));
          InjectCommand cmd;
          while (channel.receive(cmd)) ++got;
        }) {}
  [[nodiscard]] bool asleep() const {
    if (tid.load() == 0 || channel.sleeping_receivers() != 1) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
  }
  ReplyChannel& channel;
  std::atomic<pid_t> tid{0};
  std::atomic<int> got{0};
  std::thread thread;
};

// A datapath answering inside its own batch injects the replies itself: they must not wake the injection
// thread, while replies from any other thread still do.
TEST(ReplyPath, RepliesOfTheDrainingThreadWakeNoInjectionThread) {
  auto channel = std::make_shared<ReplyChannel>(8);
  auto counters = std::make_shared<GameCounters>();
  const FlowKey key{7, {10, 0, 0, 2}, 50000, {203, 0, 113, 9}, 27015};
  ReplyPath path(channel, std::make_shared<FlowContext>(counters, key, 0, false));
  const Bytes reply{1, 2, 3};
  InjectThread inject(*channel);
  ASSERT_TRUE(eventually([&] { return inject.asleep(); }));
  {
    const ReplyChannel::DrainingScope scope(*channel);
    EXPECT_TRUE(channel->drained_by_this_thread());
    std::thread other([&] {
      EXPECT_FALSE(channel->drained_by_this_thread());
      EXPECT_TRUE(path.inject_reply(reply));
    });
    other.join();
    EXPECT_EQ(channel->receiver_wakes(), 1u);
    ASSERT_TRUE(eventually([&] { return inject.got == 1 && inject.asleep(); }));

    EXPECT_TRUE(path.inject_reply(reply));
    EXPECT_TRUE(path.inject_direct(reply));
    EXPECT_EQ(channel->receiver_wakes(), 1u);
    InjectCommand cmd;
    ASSERT_TRUE(channel->try_receive(cmd));
    EXPECT_EQ(cmd.tag, InjectCommand::Tag::Reply);
    ASSERT_TRUE(channel->try_receive(cmd));
    EXPECT_EQ(cmd.tag, InjectCommand::Tag::Direct);
  }
  EXPECT_FALSE(channel->drained_by_this_thread());
  EXPECT_TRUE(path.inject_reply(reply));
  EXPECT_EQ(channel->receiver_wakes(), 2u);
  EXPECT_TRUE(eventually([&] { return inject.got == 2; }));
  channel->close();
  inject.thread.join();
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
