// Heap allocations per game datagram on the session's thread, counted by the engine test program's
// replacement of operator new (testing/alloc_count.hpp).
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "engine/engine.hpp"
#include "intercept/interception_backend.hpp"
#include "testing/alloc_count.hpp"
#include "testing/fake_relay.hpp"
#include "testing/fake_relay_session.hpp"

namespace tervik::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kHangGuard = 10s;

class NoCapture final : public GameCaptureHandle {};

// The test plays the capture: it lends each game datagram from the session's pool, puts it on the outbound
// channel and takes the relay's echo from the inbound one, as injection would.
struct CapturedChannels {
  std::mutex mutex;
  std::shared_ptr<DatagramChannel> outbound, inbound;
  std::shared_ptr<DatagramPool> pool;
};

TEST(SessionLoopAllocations, ADatagramThereAndBackAllocatesNothingOnTheSessionsThreadOnceWarm) {
  log::set_filter(log::Filter(log::Level::warn));
  const Secret<32> relay_private = Secret<32>::random(), psk = Secret<32>::random();
  testing::FakeRelay relay(relay_private, psk);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread session_thread([&] {
    testing::count_this_thread();
    io.run();
  });
  auto channels = std::make_shared<CapturedChannels>();
  GameCaptureStarter capture = [channels](intercept::InterceptionBackend&, GameCaptureRequest req)
      -> std::expected<std::unique_ptr<GameCaptureHandle>, intercept::InterceptError> {
    std::lock_guard lock(channels->mutex);
    channels->outbound = req.outbound;
    channels->inbound = req.inbound;
    channels->pool = req.pool;
    return std::make_unique<NoCapture>();
  };
  auto config = testing::engine_config_without_timers();
  auto engine = Engine::new_engine(io.get_executor(), std::move(config), intercept::new_windivert_backend(1, 120'000ms),
                                   std::move(capture));
  auto p = testing::session_params_for(relay, psk, "alloc", 9, 99);
  std::promise<bool> started;
  asio::co_spawn(io, engine->start_session(std::move(p), std::nullopt, std::nullopt),
                 [&](std::exception_ptr e, std::expected<void, EngineError> r) { started.set_value(!e && r); });
  auto started_future = started.get_future();
  ASSERT_EQ(started_future.wait_for(kHangGuard), std::future_status::ready);
  ASSERT_TRUE(started_future.get());

  const Bytes datagram(200, 0x5C);
  int delivered = 0;
  auto round = [&] {
    std::lock_guard lock(channels->mutex);
    while (!channels->outbound->try_send(boost::system::error_code{}, channels->pool->copy_of(datagram)))
      std::this_thread::yield();
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < until) {
      if (!channels->inbound->try_receive(
              [&](boost::system::error_code ec, PooledDatagram d) { got = !ec && d.size() == datagram.size(); }))
        std::this_thread::yield();  // polling only; nothing asserts on time
    }
    delivered += got ? 1 : 0;
  };
  for (int i = 0; i < 64; ++i) round();  // warm-up: the runtime's per-thread caches and the channels' rings
  const std::uint64_t before = testing::allocations_on_counted_threads();
  constexpr int kRounds = 256;
  for (int i = 0; i < kRounds; ++i) round();
  const std::uint64_t allocations = testing::allocations_on_counted_threads() - before;
  EXPECT_EQ(delivered, 64 + kRounds);
  EXPECT_EQ(allocations, 0u) << "allocations on the session's thread over " << kRounds << " datagrams there and back";

  std::promise<void> stopped;
  asio::co_spawn(io, engine->stop_all_sessions(), [&](std::exception_ptr, std::size_t) { stopped.set_value(); });
  (void)stopped.get_future().wait_for(kHangGuard);
  engine.reset();
  work.reset();
  io.stop();
  session_thread.join();
  log::set_filter(log::Filter(log::Level::info));
}

}  // namespace
}  // namespace tervik::engine
