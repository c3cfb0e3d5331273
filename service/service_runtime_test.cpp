#include "service/service_runtime.hpp"

#include <pthread.h>

#include <csignal>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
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

// The packet road has one thread of its own, apart from the workers.
TEST(ServiceRuntime, ThePacketRoadRunsOnOneThreadOfItsOwn) {
  ServiceRuntime rt(2);
  std::mutex mu;
  std::set<std::thread::id> packet_threads;
  std::set<std::string> names;
  std::promise<void> done;
  std::atomic<int> left{200};
  for (int i = 0; i < 200; ++i) {
    // From the workers too, as the session tasks post to the road.
    asio::post(i % 2 == 0 ? rt.worker_executor() : rt.packet_executor(), [&] {
      asio::post(rt.packet_executor(), [&] {
        std::array<char, 16> name{};
        (void)pthread_getname_np(pthread_self(), name.data(), name.size());
        {
          std::lock_guard lock(mu);
          packet_threads.insert(std::this_thread::get_id());
          names.insert(name.data());
        }
        if (--left == 0) done.set_value();
      });
    });
  }
  done.get_future().wait();
  std::promise<std::thread::id> worker;
  asio::post(rt.worker_executor(), [&] { worker.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(packet_threads.size(), 1u);
  EXPECT_EQ(names, std::set<std::string>{"hvz-packets"});
  EXPECT_FALSE(packet_threads.contains(worker.get_future().get()));
}

// Work still queued when the runtime goes may hold objects of the other context: a wait on the workers holding a
// timer of the packet road, whose own wait holds the first timer. Each goes while both contexts exist.
TEST(ServiceRuntime, WorkLeftQueuedOnEitherContextEndsWithTheRuntimeThoughItHoldsTheOthersObjects) {
  {
    ServiceRuntime rt(2);
    auto on_packets = std::make_shared<asio::steady_timer>(rt.packet_executor(), std::chrono::hours(1));
    auto on_workers = std::make_shared<asio::steady_timer>(rt.worker_executor(), std::chrono::hours(1));
    on_workers->async_wait([held = on_packets](boost::system::error_code) {});
    on_packets->async_wait([held = on_workers](boost::system::error_code) {});
  }
  SUCCEED();  // the sanitizers judge the end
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
  asio::co_spawn(io, stop.wait(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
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
