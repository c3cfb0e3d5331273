#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "platform/os_event.hpp"
#include "platform/thread_channel.hpp"
#include "platform/thread_setup.hpp"

namespace tervik::platform {
namespace {

using namespace std::chrono_literals;

TEST(OsEvent, AutoResetAndWaitAny) {
  auto a = Event::create();
  auto b = Event::create();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(wait_any({a->fd(), b->fd()}, 0ms).value(), kWaitTimeout);
  b->set();
  b->set();
  EXPECT_EQ(wait_any({a->fd(), b->fd()}, -1ms).value(), 1);
  EXPECT_EQ(wait_any({a->fd(), b->fd()}, 0ms).value(), kWaitTimeout);  // reset by the wait
  std::thread t([&] { a->set(); });
  EXPECT_EQ(wait_any({a->fd(), b->fd()}, -1ms).value(), 0);
  t.join();
}

TEST(OsEvent, TimerFiresOnceAndCancels) {
  auto t = WaitableTimer::create();
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->arm(1ms));
  EXPECT_EQ(wait_any({t->fd()}, 5000ms).value(), 0);
  EXPECT_EQ(wait_any({t->fd()}, 0ms).value(), kWaitTimeout);
  ASSERT_FALSE(t->arm(1h));
  ASSERT_FALSE(t->cancel());
  EXPECT_EQ(wait_any({t->fd()}, 0ms).value(), kWaitTimeout);
}

TEST(ThreadSetup, OsNameIsCutFullNameKept) {
  std::string os_name;
  std::thread t([&] {
    const std::string_view n = set_current_thread_name("hvz-wfp-supervisor");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os_name = buf;
    EXPECT_EQ(n, os_name);
    // Without the privilege to raise priority the thread still runs and still "registers".
    (void)raise_current_thread_priority();
    [[maybe_unused]] auto reg = GamesClassRegistration::join("hvz-wfp-supervisor");
  });
  t.join();
  EXPECT_EQ(os_name, "hvz-wfp-supervi");
}

TEST(ThreadSetup, GamesRegistrationIsLoggedThroughTheFilterUnderThePlatformTarget) {
  constexpr std::string_view kMessage = "multimedia class \"Games\" registration is not available on this platform";
  log::CaptureSink sink;
  log::set_filter(log::Filter(log::Level::info));
  { [[maybe_unused]] auto reg = GamesClassRegistration::join("hvz-datapath"); }
  EXPECT_FALSE(sink.find(kMessage)) << "a debug event passed an info filter";

  log::set_filter(*log::Filter::parse("info,tervik_svc::platform=debug"));
  { [[maybe_unused]] auto reg = GamesClassRegistration::join("hvz-datapath"); }
  log::set_filter(log::Filter(log::Level::info));
  const auto event = sink.find(kMessage);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, log::Level::debug);
  EXPECT_EQ(event->target, "tervik_svc::platform");
  EXPECT_EQ(event->field("name"), "hvz-datapath");
}

TEST(BoundedChannel, FullClosedAndOrder) {
  BoundedChannel<int> ch(3);  // rounded up to 4
  EXPECT_EQ(ch.capacity(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ch.try_send(i), SendResult::Sent);
  EXPECT_EQ(ch.try_send(9), SendResult::Full);
  int v = -1;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ch.try_receive(v));
    EXPECT_EQ(v, i);
  }
  EXPECT_FALSE(ch.try_receive(v));
  EXPECT_EQ(ch.try_send(5), SendResult::Sent);
  ch.close();
  EXPECT_EQ(ch.try_send(6), SendResult::Closed);
  EXPECT_TRUE(ch.receive(v));  // queued before the close
  EXPECT_EQ(v, 5);
  EXPECT_FALSE(ch.receive(v));
}

TEST(BoundedChannel, BlockingSendWaitsForRoomAndManySendersLoseNothing) {
  BoundedChannel<int> ch(4);
  constexpr int kSenders = 4, kEach = 20000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.send_blocking(s * kEach + i));
    });
  }
  std::vector<int> last(kSenders, -1);
  long long sum = 0;
  for (int n = 0; n < kSenders * kEach; ++n) {
    int v = 0;
    ASSERT_TRUE(ch.receive(v));
    const int s = v / kEach;
    EXPECT_GT(v, last[s]);  // per-sender order holds
    last[s] = v;
    sum += v;
  }
  for (auto& t : senders) t.join();
  const long long total = static_cast<long long>(kSenders) * kEach;
  EXPECT_EQ(sum, total * (total - 1) / 2);
}

TEST(UnboundedChannel, DeadlineAndClose) {
  UnboundedChannel<int> ch;
  int v = 0;
  EXPECT_EQ(ch.receive_until(v, std::chrono::steady_clock::now() + 1ms), ReceiveStatus::Timeout);
  EXPECT_TRUE(ch.send(3));
  EXPECT_EQ(ch.receive_until(v, std::chrono::steady_clock::now()), ReceiveStatus::Received);
  EXPECT_EQ(v, 3);
  ch.close();
  EXPECT_FALSE(ch.send(4));
  EXPECT_EQ(ch.receive_until(v, std::chrono::steady_clock::now() + 1h), ReceiveStatus::Closed);
}

}  // namespace
}  // namespace tervik::platform
