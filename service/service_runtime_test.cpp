#include "service/service_runtime.hpp"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <future>
#include <thread>

#include "common/log.hpp"

namespace tervik::service {
namespace {
namespace asio = boost::asio;

TEST(ServiceRuntime, MainTaskRunsOnTheCallingThreadAndSpawnsOnWorkers) {
  ServiceRuntime rt(3);
  const auto main_id = std::this_thread::get_id();
  auto result = rt.block_on([&]() -> asio::awaitable<int> {
    EXPECT_EQ(std::this_thread::get_id(), main_id);
    std::promise<std::thread::id> worker;
    asio::post(rt.worker_executor(), [&] { worker.set_value(std::this_thread::get_id()); });
    EXPECT_NE(worker.get_future().get(), main_id);
    co_return 7;
  }());
  EXPECT_EQ(result, 7);
}

TEST(StopSignal, SigintAndSigtermEachCompleteOnceAndAreReleasedAfterwards) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    log::CaptureSink logs;
    asio::io_context io;
    StopSignal stop(io.get_executor());
    bool stopped = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await stop.wait();
          stopped = true;
        },
        asio::detached);
    // Raise once the wait is installed: the coroutine starts on the first run_one.
    io.poll();
    ASSERT_FALSE(stopped);
    ASSERT_EQ(::raise(sig), 0);
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(logs.find("received Ctrl-C").has_value());
    struct sigaction now {};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "a second signal must have its default effect";
  }
}

TEST(StopSignal, WaitIsCancellable) {
  asio::io_context io;
  StopSignal stop(io.get_executor());
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io, stop.wait(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  io.poll();
  EXPECT_FALSE(ended);
  cancel.emit(asio::cancellation_type::all);
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(ended);
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace tervik::service
