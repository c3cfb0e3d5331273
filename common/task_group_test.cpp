#include "common/task_group.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/log.hpp"

namespace tervik {
namespace {
namespace asio = boost::asio;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Waits until cancelled; counts how many saw their cancellation and how many ended.
struct Parked {
  std::atomic<int> cancelled{0};
  std::atomic<int> ended{0};
  std::atomic<int> waiting{0};

  asio::awaitable<void> park() {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    waiting += 1;
    auto [ec] = co_await never.async_wait(kTuple);
    if (ec == asio::error::operation_aborted) cancelled += 1;
    ended += 1;
  }
};

// Waits for a datagram that never comes, deaf to cancellation (as a stream write can be): only closing its socket
// ends the wait.
struct Stuck {
  explicit Stuck(asio::io_context& io) : socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  asio::ip::udp::socket socket;
  std::atomic<int> waiting{0};
  std::atomic<int> ended{0};
  boost::system::error_code error;

  asio::awaitable<void> wait() {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    std::array<char, 1> byte{};
    waiting += 1;
    auto [ec, n] = co_await socket.async_receive(asio::buffer(byte), kTuple);
    (void)n;
    error = ec;
    ended += 1;
  }
};

void run_on(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  io.restart();
}

TEST(TaskGroup, SpawnTheseAndWaitForAll) {
  asio::io_context io;
  std::vector<int> done;
  run_on(io, [&]() -> asio::awaitable<void> {
    TaskGroup group;
    co_await group.wait_all();  // nothing running: at once
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(group.spawn(io.get_executor(), [&done, i]() -> asio::awaitable<void> {
        // Later ones finish first: the wait is for all, not for the first or in spawn order.
        for (int turn = 0; turn < 3 - i; ++turn)
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        done.push_back(i);
      }));
    }
    EXPECT_EQ(group.size(), 3u);
    co_await group.wait_all();
    EXPECT_EQ(group.size(), 0u);
  }());
  EXPECT_EQ(done, (std::vector<int>{2, 1, 0}));
}

// A task may use its own group (spawn a helper, read the size) from its first step on: the group's lock is never
// held while a task runs, even when the spawning thread could run it at once.
TEST(TaskGroup, ATaskMayUseItsOwnGroup) {
  asio::io_context io;
  std::vector<std::size_t> sizes;
  run_on(io, [&]() -> asio::awaitable<void> {
    TaskGroup group;
    EXPECT_TRUE(group.spawn(io.get_executor(), [&group, &io, &sizes]() -> asio::awaitable<void> {
      sizes.push_back(group.size());
      EXPECT_TRUE(group.spawn(io.get_executor(), [&group, &sizes]() -> asio::awaitable<void> {
        sizes.push_back(group.size());
        co_return;
      }));
      co_return;
    }));
    co_await group.wait_all();
  }());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2}));
}

TEST(TaskGroup, StopCancelsEveryTaskWaitsForThemAndRefusesLateOnes) {
  asio::io_context io;
  Parked parked;
  bool late_ran = false;
  run_on(io, [&]() -> asio::awaitable<void> {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(group.spawn(io.get_executor(), parked.park()));
    while (parked.waiting.load() < 4) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await group.stop();
    EXPECT_EQ(parked.ended.load(), 4) << "stop returns only after every task ended";
    EXPECT_EQ(group.size(), 0u);
    EXPECT_FALSE(group.spawn(io.get_executor(), [&late_ran]() -> asio::awaitable<void> {
      late_ran = true;
      co_return;
    }));
  }());
  EXPECT_EQ(parked.cancelled.load(), 4);
  EXPECT_FALSE(late_ran);
}

TEST(TaskGroup, ATaskThatThrowsIsLoggedAndCountsAsEnded) {
  log::CaptureSink logs;
  asio::io_context io;
  run_on(io, [&]() -> asio::awaitable<void> {
    TaskGroup group;
    EXPECT_TRUE(group.spawn(io.get_executor(), []() -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    }));
    co_await group.wait_all();
  }());
  const auto e = logs.find("task ended by an exception");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level, log::Level::error);
  EXPECT_EQ(e->field("error"), "boom");
}

// Stopping a group is how a service ends: a task whose wait throws because it was cancelled ended as asked.
TEST(TaskGroup, ATaskWhoseWaitIsCancelledByStopLogsNoError) {
  log::CaptureSink logs;
  asio::io_context io;
  run_on(io, [&]() -> asio::awaitable<void> {
    TaskGroup group;
    std::atomic<bool> waiting{false};
    EXPECT_TRUE(group.spawn(io.get_executor(), [&waiting]() -> asio::awaitable<void> {
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      waiting = true;
      co_await never.async_wait(asio::use_awaitable);  // throws operation_aborted when cancelled
    }));
    asio::steady_timer turn(io);
    while (!waiting) {
      turn.expires_after(std::chrono::milliseconds(1));
      co_await turn.async_wait(asio::use_awaitable);
    }
    co_await group.stop();
    EXPECT_EQ(group.size(), 0u);
  }());
  EXPECT_FALSE(logs.find("task ended by an exception"));
}

TEST(TaskGroup, DroppingTheGroupCancelsWhatStillRuns) {
  asio::io_context io;
  Parked parked;
  {
    TaskGroup group;
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(group.spawn(io.get_executor(), parked.park()));
    while (parked.waiting.load() < 2) io.run_one();
  }
  io.run();  // returns only because the parked tasks were cancelled
  EXPECT_EQ(parked.cancelled.load(), 2);
}

TEST(TaskGroup, CancelledWaitReturnsAndLeavesTheTasksRunning) {
  asio::io_context io;
  Parked parked;
  TaskGroup group;
  run_on(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(group.spawn(io.get_executor(), parked.park()));
    asio::steady_timer soon(io, asio::steady_timer::time_point::min());
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (group.wait_all() || soon.async_wait(kTuple));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(group.size(), 1u);
    co_await group.stop();
  }());
  EXPECT_EQ(parked.cancelled.load(), 1);
}

// Tasks given one strand run on it, not on strands of their own: they may share what only that strand guards, and
// a close action posted there runs between their steps.
TEST(TaskGroup, TasksGivenAStrandShareIt) {
  asio::io_context io;
  const auto strand = asio::make_strand(io);
  TaskGroup group;
  std::vector<bool> on_strand;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(group.spawn(strand, [&on_strand, strand]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      const auto* mine = ex.target<asio::strand<asio::io_context::executor_type>>();
      on_strand.push_back(mine != nullptr && *mine == strand);
    }));
  }
  io.run();
  EXPECT_EQ(on_strand, (std::vector<bool>{true, true}));
}

// The owner lets go at once although one task ignores its cancellation: abandon() returns before anything ran,
// the cancellable task is cancelled, the close action frees the stuck one, and both end and are reclaimed.
TEST(TaskGroup, AbandonReturnsAtOnceAndItsCloseActionFreesAStuckTask) {
  asio::io_context io;
  const auto strand = asio::make_strand(io);
  Parked parked;
  Stuck stuck(io);
  int closes = 0;
  TaskGroup group;
  EXPECT_TRUE(group.spawn(strand, parked.park()));
  EXPECT_TRUE(group.spawn(strand, stuck.wait()));
  group.on_abandon(strand, [&] {
    closes += 1;
    boost::system::error_code ignored;
    stuck.socket.close(ignored);
  });
  while (parked.waiting.load() < 1 || stuck.waiting.load() < 1) io.run_one();

  group.abandon();
  EXPECT_EQ(closes, 0) << "the close action is posted, never run inside abandon()";
  EXPECT_EQ(group.size(), 2u) << "abandon() does not wait";
  EXPECT_FALSE(group.spawn(strand, parked.park())) << "an abandoned group takes no new tasks";
  group.abandon();  // again: no second close

  io.run();  // returns only because both tasks ended
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(parked.cancelled.load(), 1);
  EXPECT_EQ(stuck.ended.load(), 1);
  EXPECT_EQ(stuck.error, asio::error::operation_aborted) << "ended by the close, not by its cancellation";
  EXPECT_EQ(group.size(), 0u);

  // A close action added late runs at once.
  bool late = false;
  group.on_abandon(strand, [&late] { late = true; });
  io.restart();
  io.run();
  EXPECT_TRUE(late);
}

// A task that never ends, and no close action for it: abandoning returns, and the task (with all it holds) is
// destroyed with its io_context, whether the group went first or not. The sanitizer's leak check sees the rest.
TEST(TaskGroup, AnAbandonedTaskThatNeverEndsGoesWithItsIoContext) {
  for (const bool group_first : {true, false}) {
    SCOPED_TRACE(group_first ? "group dropped first" : "io_context dropped first");
    std::weak_ptr<int> held;
    std::optional<TaskGroup> group;
    group.emplace();
    {
      asio::io_context io;
      Stuck stuck(io);
      auto resource = std::make_shared<int>(7);
      held = resource;
      EXPECT_TRUE(
          group->spawn(io.get_executor(), [&stuck, resource]() -> asio::awaitable<void> { co_await stuck.wait(); }));
      resource.reset();
      while (stuck.waiting.load() < 1) io.run_one();
      group->abandon();
      io.poll();
      EXPECT_EQ(stuck.ended.load(), 0);
      EXPECT_FALSE(held.expired()) << "the stuck task still holds it";
      if (group_first) group.reset();
    }
    EXPECT_TRUE(held.expired()) << "destroyed with the io_context";
    group.reset();
  }
}

// Spawns from several threads onto a pool, and the stop from yet another: every task is cancelled on its own
// strand and awaited.
TEST(TaskGroup, ManyThreadsSpawnAndOneStops) {
  asio::thread_pool pool(4);
  Parked parked;
  TaskGroup group;
  std::vector<std::thread> spawners;
  for (int t = 0; t < 4; ++t) {
    spawners.emplace_back([&] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(group.spawn(pool.get_executor(), parked.park()));
    });
  }
  for (auto& t : spawners) t.join();
  while (parked.waiting.load() < 100) std::this_thread::yield();
  asio::io_context io;
  asio::co_spawn(io, group.stop(), asio::use_future);
  io.run();
  EXPECT_EQ(parked.cancelled.load(), 100);
  EXPECT_EQ(parked.ended.load(), 100);
  pool.join();
}

}  // namespace
}  // namespace tervik
