#include "common/run_all.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>

#include "common/wakeup.hpp"

namespace tervik {
namespace {
namespace asio = boost::asio;

asio::awaitable<void> throws() {
  throw std::runtime_error("ends this task only");
  co_return;
}

TEST(RunAll, CompletesOnlyAfterEveryTaskEnded) {
  asio::io_context io;
  Wakeup go;
  bool open = false;
  int ended = 0;
  auto task = [&]() -> asio::awaitable<void> {
    (void)co_await go.until([&] { return open; });
    ++ended;
  };
  std::vector<asio::awaitable<void>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(task());
  tasks.push_back(throws());
  bool done = false;
  asio::co_spawn(io, run_all(std::move(tasks)), [&](std::exception_ptr e) { done = !e; });
  io.poll();
  io.restart();
  EXPECT_FALSE(done);
  EXPECT_EQ(ended, 0);

  open = true;
  go.notify();
  io.poll();
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(done);
}

TEST(RunAll, CancellingTheCallerCancelsEveryTaskAndWaitsForThem) {
  asio::io_context io;
  Wakeup never;
  int cancelled = 0;
  auto task = [&]() -> asio::awaitable<void> {
    if (!co_await never.wait(never.count())) ++cancelled;
  };
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(task());
  tasks.push_back(task());
  asio::cancellation_signal stop;
  bool done = false;
  asio::co_spawn(io, run_all(std::move(tasks)),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { done = true; }));
  io.poll();
  io.restart();
  EXPECT_FALSE(done);
  stop.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(cancelled, 2);
  EXPECT_TRUE(done);
}

TEST(RunAll, NoTasksCompletesAtOnce) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, run_all({}), [&](std::exception_ptr) { done = true; });
  io.poll();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace tervik
