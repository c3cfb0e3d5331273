// Heap allocations per game datagram in the service's own shape: the engine on the service runtime's worker
// pool and blocking executor, the capture's channels bridged to the session as the service bridges them.
// Counted by the service test program's replacement of operator new (testing/alloc_count.hpp).
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "engine/engine.hpp"
#include "engine/game_capture_starter.hpp"
#include "intercept/game_capture.hpp"
#include "intercept/interception_backend.hpp"
#include "service/service_runtime.hpp"
#include "testing/alloc_count.hpp"
#include "testing/fake_relay.hpp"
#include "testing/fake_relay_session.hpp"

namespace tervik::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using engine::DatagramChannel;
using engine::GameCaptureHandle;
using engine::GameCaptureRequest;
using intercept::GameDatagramChannel;

constexpr auto kHangGuard = 10s;
constexpr std::size_t kWorkers = 2;

// The capture as the service bridges it, with the outbound bridge's thread counted: the test plays the
// capture's threads on the two channels of the interception side.
class CountedBridge final : public GameCaptureHandle {
 public:
  CountedBridge(std::shared_ptr<GameDatagramChannel> from_game, std::shared_ptr<engine::SessionSender> to_session)
      : from_game_(std::move(from_game)) {
    thread_ = std::thread([from = from_game_, to = std::move(to_session)] {
      testing::count_this_thread();
      engine::bridge_game_datagrams(*from, *to);
    });
  }
  ~CountedBridge() override {
    from_game_->close();
    thread_.join();
  }

 private:
  std::shared_ptr<GameDatagramChannel> from_game_;
  std::thread thread_;
};

struct CaptureSide {
  std::mutex mutex;
  std::shared_ptr<GameDatagramChannel> from_game =
      std::make_shared<GameDatagramChannel>(engine::kDatagramChannelCapacity);
  std::shared_ptr<GameDatagramChannel> replies =
      std::make_shared<GameDatagramChannel>(intercept::kGameReplyChannelCapacity);
};

// Every worker thread of the runtime counts its allocations from now on: one task per worker, each held until
// all have started, so each runs on a thread of its own.
void count_worker_threads(ServiceRuntime& rt) {
  // Shared: a worker may still be leaving its wait after this function has returned.
  auto all = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(rt.worker_count()));
  for (std::size_t i = 0; i < rt.worker_count(); ++i) {
    asio::post(rt.worker_executor(), [all] {
      testing::count_this_thread();
      all->arrive_and_wait();
    });
  }
  all->wait();
}

TEST(EngineOnServiceWorkers, ADatagramThereAndBackAllocatesNothingOnceWarm) {
  log::set_filter(log::Filter(log::Level::warn));
  const Secret<32> relay_private = Secret<32>::random(), psk = Secret<32>::random();
  testing::FakeRelay relay(relay_private, psk);
  ServiceRuntime rt(kWorkers);
  count_worker_threads(rt);
  testing::count_this_thread();  // the test plays the capture's receive and inject threads

  auto side = std::make_shared<CaptureSide>();
  const asio::any_io_executor workers = rt.worker_executor();
  engine::GameCaptureStarter capture = [side, workers](intercept::InterceptionBackend&, GameCaptureRequest req)
      -> std::expected<std::unique_ptr<GameCaptureHandle>, intercept::InterceptError> {
    std::lock_guard lock(side->mutex);
    auto bridge = std::make_unique<CountedBridge>(side->from_game, req.sender);
    if (!req.tasks->spawn(engine::make_session_strand(workers), engine::bridge_replies(req.inbound, side->replies))) {
      return std::unexpected(intercept::InterceptError::io("the service is stopping"));
    }
    return bridge;
  };
  auto config = testing::engine_config_without_timers();
  // As the engine subsystem builds it.
  auto eng =
      engine::Engine::new_engine(rt.worker_executor(), std::move(config),
                                 intercept::new_windivert_backend(1, 120'000ms), std::move(capture), rt.blocking());
  auto p = testing::session_params_for(relay, psk, "alloc", 9, 99);
  std::promise<bool> started;
  asio::co_spawn(rt.worker_executor(), eng->start_session(std::move(p), std::nullopt, std::nullopt),
                 [&](std::exception_ptr e, std::expected<void, engine::EngineError> r) {
                   started.set_value(!e && r.has_value());
                 });
  auto started_future = started.get_future();
  ASSERT_EQ(started_future.wait_for(kHangGuard), std::future_status::ready);
  ASSERT_TRUE(started_future.get());

  // The capture's buffers, as its threads keep them: one it fills for each datagram, one injection takes into.
  const Bytes datagram(200, 0x5C);
  Bytes reply;
  int delivered = 0;
  auto round = [&] {
    while (side->from_game->try_send(datagram) != platform::SendResult::Sent) std::this_thread::yield();
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < until) {
      if (side->replies->try_receive(reply)) {
        got = reply == datagram;
      } else {
        std::this_thread::yield();  // polling only; nothing asserts on time
      }
    }
    delivered += got ? 1 : 0;
  };
  // Warm-up: the runtime's per-thread caches, the channels' rings, and a buffer in every cell of the
  // capture's channels.
  const int warm_up = static_cast<int>(std::max(side->from_game->capacity(), side->replies->capacity()) +
                                       engine::kDatagramChannelCapacity);
  for (int i = 0; i < warm_up; ++i) round();
  // Asio keeps a handler's freed memory in the cache of the thread that frees it, not of the one that made it: with
  // the session's handlers moving between two workers, one now and then finds its cache empty, an allocation that no
  // datagram causes. An allocation per datagram shows in every window; such a rare one leaves the next window clean.
  constexpr int kRounds = 256;
  constexpr std::size_t kWindows = 3;
  std::vector<std::uint64_t> windows;
  while (windows.size() < kWindows && (windows.empty() || windows.back() != 0)) {
    const std::uint64_t before = testing::allocations_on_counted_threads();
    for (int i = 0; i < kRounds; ++i) round();
    windows.push_back(testing::allocations_on_counted_threads() - before);
  }
  EXPECT_EQ(delivered, warm_up + kRounds * static_cast<int>(windows.size()));
  EXPECT_EQ(windows.back(), 0u)
      << "allocations on the capture's, the bridge's and the workers' threads in each window of " << kRounds
      << " datagrams there and back: " << ::testing::PrintToString(windows);

  std::promise<void> stopped;
  asio::co_spawn(
      rt.worker_executor(),
      [eng]() -> asio::awaitable<void> {
        (void)co_await eng->stop_all_sessions();
        co_await eng->stop_tasks();
      },
      [&](std::exception_ptr) { stopped.set_value(); });
  ASSERT_EQ(stopped.get_future().wait_for(kHangGuard), std::future_status::ready);
  eng.reset();
  log::set_filter(log::Filter(log::Level::info));
}

}  // namespace
}  // namespace tervik::service
