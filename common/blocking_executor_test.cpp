#include "common/blocking_executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

namespace tervik {
namespace {
namespace asio = boost::asio;

void run_on(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  io.restart();
}

TEST(BlockingExecutor, RunsOnAWorkerAndResumesTheCallerOnItsOwnThread) {
  BlockingExecutor blocking(2);
  asio::io_context io;
  const auto caller = std::this_thread::get_id();
  std::thread::id worker;
  run_on(io, [&]() -> asio::awaitable<void> {
    const std::string got = co_await blocking.run_blocking([&] {
      worker = std::this_thread::get_id();
      return std::string("written");
    });
    EXPECT_EQ(got, "written");
    EXPECT_EQ(std::this_thread::get_id(), caller);
    bool ran = false;
    co_await blocking.run_blocking([&] { ran = true; });
    EXPECT_TRUE(ran);
  }());
  EXPECT_NE(worker, caller);
}

TEST(BlockingExecutor, AnExceptionReachesTheCaller) {
  BlockingExecutor blocking(1);
  asio::io_context io;
  run_on(io, [&]() -> asio::awaitable<void> {
    EXPECT_THROW(co_await blocking.run_blocking([]() -> int { throw std::runtime_error("nft refused"); }),
                 std::runtime_error);
  }());
}

// The work blocks until the caller's own thread has run something else: the caller's context is never held by
// it, and it keeps the context alive while it runs.
TEST(BlockingExecutor, TheCallersThreadKeepsServingWhileTheWorkBlocks) {
  BlockingExecutor blocking(1);
  asio::io_context io;
  std::latch other_work_ran(1);
  int result = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await blocking.run_blocking([&] {
          asio::post(io, [&] { other_work_ran.count_down(); });
          other_work_ran.wait();
          return 7;
        });
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();  // one thread: it must serve the post while the work waits for it
  EXPECT_EQ(result, 7);
}

// A caller on a strand may end its context as soon as it resumes: the worker that handed the result back must hold
// nothing of that context by then (a strand's state left on the worker unlinks itself from a dead service). The
// race is narrow, so it is run many times; the sanitizers see the fault when it happens.
TEST(BlockingExecutor, ACallerOnAStrandMayEndItsContextTheMomentItResumes) {
  BlockingExecutor blocking(1);
  for (int round = 0; round < 2000; ++round) {
    asio::io_context io;
    bool resumed = false;
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          co_await blocking.run_blocking([] {});
          resumed = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    ASSERT_TRUE(resumed);
  }  // the context goes here, while the worker may still be leaving its hand-back
}

}  // namespace
}  // namespace tervik
