#include "supervision/task_handle.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/blocking_executor.hpp"
#include "common/task_group.hpp"

namespace tervik::supervision {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(TaskHandle, AGroupsStopWaitsForAnAbortedTaskStillInABlockingCallAndThenRefusesNewOnes) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  BlockingExecutor pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false}, finished{false};

  TaskGroup group;
  const TaskHandle handle = TaskHandle::spawn_in(group, io.get_executor(), [&]() -> asio::awaitable<void> {
    co_await pool.run_blocking([&] {
      entered = true;
      released.wait();
    });
    finished = true;
  });
  ASSERT_FALSE(handle.empty());
  while (!entered) std::this_thread::yield();

  handle.abort();
  auto stopped = asio::co_spawn(io, group.stop(), asio::use_future);
  // The blocking call ignores the abort: the group cannot have stopped while it still runs.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(finished);

  release.set_value();
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(finished);

  const TaskHandle late = TaskHandle::spawn_in(group, io.get_executor(), []() -> asio::awaitable<void> { co_return; });
  EXPECT_TRUE(late.empty());

  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace tervik::supervision
