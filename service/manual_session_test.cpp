// Manual sessions end to end against the fake relay on 127.0.0.1: start from an IPC request, the handshake
// over UDP and the port-443 fallbacks, game datagrams through the tunnel and back to injection, two relay
// paths with duplication, the stop with its drain, and the conflict rules.
#include "engine/engine.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <filesystem>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "common/env.hpp"
#include "common/hex.hpp"
#include "common/log.hpp"
#include "common/temp_dir_for_test.hpp"
#include "crypto/keypair.hpp"
#include "engine/game_capture_starter.hpp"
#include "intercept/game_capture.hpp"
#include "intercept/interception_backend.hpp"
#include "intercept/ipv4_udp.hpp"
#include "platform/divert_library.hpp"
#include "platform/sim_divert.hpp"
#include "service/client_keypair.hpp"
#include "service/ipc_handler.hpp"
#include "service/service_config.hpp"
#include "testing/fake_relay.hpp"
#include "testing/hand_clock.hpp"
#include "testing/wait.hpp"

namespace tervik::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using engine::bridged_game_capture;
using engine::compute_game_addr_unknown;
using engine::DatagramChannel;
using engine::Engine;
using engine::EngineConfig;
using engine::fallback_endpoint_for;
using engine::GameCaptureHandle;
using engine::GameCaptureOp;
using engine::GameCaptureRequest;
using engine::GameCaptureStarter;
using engine::kSendGateWindow;
using multipath::MultipathState;
using testing::FakeRelay;
using testing::HandshakeReply;
using testing::RelayTransport;

constexpr std::uint64_t kCid = 0x00c0ffee00000001ULL;
constexpr std::uint32_t kPid = 4242;
// Only a guard against a hang; no test depends on it passing.
constexpr auto kHangGuard = 10s;

SocketAddress to_addr(const asio::ip::udp::endpoint& ep) {
  return SocketAddress::v4({127, 0, 0, 1}, ep.port());
}
SocketAddress to_addr(const asio::ip::tcp::endpoint& ep) {
  return SocketAddress::v4({127, 0, 0, 1}, ep.port());
}

// What the per-game capture was given; the test plays the capture: it puts the game's datagrams on the
// outbound channel and takes the relay's replies from the inbound one, as injection would.
struct CaptureProbe {
  std::mutex mutex;
  std::optional<GameCaptureRequest> request;
  std::atomic<int> released{0};
  bool fail = false;
};

class ProbeHandle final : public GameCaptureHandle {
 public:
  explicit ProbeHandle(std::shared_ptr<CaptureProbe> p) : probe_(std::move(p)) {}
  ~ProbeHandle() override { probe_->released += 1; }

 private:
  std::shared_ptr<CaptureProbe> probe_;
};

GameCaptureStarter probe_capture(std::shared_ptr<CaptureProbe> probe) {
  return
      [probe](intercept::InterceptionBackend&,
              GameCaptureRequest req) -> std::expected<std::unique_ptr<GameCaptureHandle>, intercept::InterceptError> {
        if (probe->fail)
          return std::unexpected(intercept::InterceptError::io("game has no exclusively owned eligible UDP port"));
        std::lock_guard lock(probe->mutex);
        probe->request = std::move(req);
        return std::make_unique<ProbeHandle>(probe);
      };
}

// Short time-outs: the rules under test are about attempts and order, not about how long they take.
EngineConfig test_config() {
  return EngineConfig{.multipath = {},
                      .handshake_timeout = 150ms,
                      .handshake_attempts = 3,
                      .drain_timeout = 2s,
                      .probe_interval = 100ms,
                      .keepalive_interval = 10s,
                      .client_keypair = *crypto::generate_static_keypair()};
}

struct EngineFixture : ::testing::Test {
  EngineFixture() : relay(relay_private, psk) {
    log::set_filter(log::Filter(log::Level::debug));
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~EngineFixture() override {
    engine.reset();
    state.reset();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    log::set_filter(log::Filter(log::Level::info));
  }

  void make_engine() {
    auto backend = intercept::new_windivert_backend(1, std::chrono::milliseconds(120'000));
    engine = Engine::new_engine(io.get_executor(), config, std::move(backend), probe_capture(capture));
    state = std::make_shared<IpcServerState>();
    state->engine = engine;
    state->interception_backend = [e = engine] { return e->backend_name(); };
  }

  // A capture start that, once entered, waits until the test releases it.
  struct CaptureGate {
    std::promise<void> entered;
    std::latch release{1};
  };
  void make_engine(CaptureGate& gate) {
    GameCaptureStarter gated = [&gate, inner = probe_capture(capture)](intercept::InterceptionBackend& backend,
                                                                       GameCaptureRequest req) {
      gate.entered.set_value();
      gate.release.wait();
      return inner(backend, std::move(req));
    };
    engine =
        Engine::new_engine(io.get_executor(), config, intercept::new_windivert_backend(1, 120'000ms), std::move(gated));
    state = std::make_shared<IpcServerState>();
    state->engine = engine;
    state->interception_backend = [e = engine] { return e->backend_name(); };
  }

  // Runs a request without waiting for its reply; `r` must outlive it.
  std::future<ipc::IpcResponse> request_async(const ipc::IpcRequest& r) {
    auto done = std::make_shared<std::promise<ipc::IpcResponse>>();
    asio::co_spawn(io, dispatch_ipc_request(r, *state), [done](std::exception_ptr e, ipc::IpcResponse v) {
      if (e) {
        done->set_exception(e);
      } else {
        done->set_value(std::move(v));
      }
    });
    return done->get_future();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> done;
    auto f = done.get_future();
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(v));
      }
    });
    if (f.wait_for(kHangGuard) != std::future_status::ready) ADD_FAILURE() << "task did not finish";
    return f.get();
  }

  ipc::IpcResponse request(ipc::IpcRequest::Kind kind) {
    ipc::IpcRequest r{std::move(kind)};
    return run(dispatch_ipc_request(r, *state));
  }

  ipc::IpcRequest::StartGameSession start_request(std::optional<SocketAddress> relay_addr) {
    ipc::IpcRequest::StartGameSession r;
    r.pid = kPid;
    r.game_name = "cs2";
    r.connection_id = kCid;
    r.relay_public_key = to_hex(relay.public_key());
    r.session_psk = SecretString(to_hex(psk.span()));
    r.relay_addr = relay_addr;
    r.session_token = SecretString("tok-1");
    return r;
  }

  void game_sends(ByteSpan datagram) {
    std::lock_guard lock(capture->mutex);
    ASSERT_TRUE(capture->request);
    ASSERT_TRUE(capture->request->outbound->try_send(boost::system::error_code{},
                                                     PooledDatagram(Bytes(datagram.begin(), datagram.end()))));
  }

  // The relay's replies as injection would take them, waiting (bounded) for `n`.
  // Where the session's capture hands the game's datagrams.
  std::shared_ptr<engine::SessionSender> captures_sender() {
    std::lock_guard lock(capture->mutex);
    return capture->request ? capture->request->sender : nullptr;
  }
  std::vector<Bytes> injected(std::size_t n) {
    std::shared_ptr<DatagramChannel> in;
    {
      std::lock_guard lock(capture->mutex);
      in = capture->request->inbound;
    }
    std::vector<Bytes> out;
    (void)testing::eventually(
        [&] {
          bool got = true;
          while (got && out.size() < n) {
            got = false;
            in->try_receive([&](boost::system::error_code ec, PooledDatagram b) {
              if (!ec) {
                out.push_back(b.to_bytes());
                got = true;
              }
            });
          }
          return out.size() >= n;
        },
        kHangGuard);
    return out;
  }

  // For tests whose session must come up over a fallback: the one UDP attempt goes unanswered whatever the
  // time-out, and the same time-out bounds the fallback's open and reply, which a busy machine may take long
  // to give; so a single attempt with a time-out that is only a guard.
  // Starts the session against a UDP relay that never answers (`silent`), with `fallback` as its port-443
  // endpoint.
  void start_falling_back_to(SocketAddress fallback) {
    make_engine();
    auto req = start_request(to_addr(silent.local_endpoint()));
    req.fallback_relay_addr = fallback;
    ok_of(request(req));
  }

  void use_patient_fallback() {
    config.handshake_attempts = 1;
    config.handshake_timeout = 3s;
  }

  const ipc::IpcResponse::Ok& ok_of(const ipc::IpcResponse& r) {
    if (auto* e = std::get_if<ipc::IpcResponse::Error>(&r.kind)) ADD_FAILURE() << e->code << ": " << e->message;
    static const ipc::IpcResponse::Ok empty;
    auto* ok = std::get_if<ipc::IpcResponse::Ok>(&r.kind);
    return ok ? *ok : empty;
  }

  Secret<32> relay_private = Secret<32>::random();
  Secret<32> psk = Secret<32>::random();
  FakeRelay relay;
  EngineConfig config = test_config();
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<CaptureProbe> capture = std::make_shared<CaptureProbe>();
  std::shared_ptr<Engine> engine;
  std::shared_ptr<IpcServerState> state;
  log::CaptureSink logs;
  // A UDP relay address that never answers: its socket only collects what the session sends there.
  asio::io_context side;
  asio::ip::udp::socket silent{side, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
};

std::vector<crypto::OpenedFrame> frames_of_kind(const std::vector<testing::ReceivedFrame>& all,
                                                crypto::TunnelFrameKind k) {
  std::vector<crypto::OpenedFrame> out;
  for (const auto& f : all) {
    if (f.frame.kind == static_cast<std::uint8_t>(k)) out.push_back(f.frame);
  }
  return out;
}

// Pings interleave with everything else: wait until `n` frames of kind `k` were opened (bounded).
std::vector<crypto::OpenedFrame> wait_for_kind(FakeRelay& relay, crypto::TunnelFrameKind k, std::size_t n) {
  std::size_t want = 1;
  for (;;) {
    const auto all = relay.wait_for_frames(want, 3s);
    auto got = frames_of_kind(all, k);
    if (got.size() >= n || all.size() < want) return got;
    want = all.size() + 1;
  }
}

TEST_F(EngineFixture, ManualSessionCarriesGameDatagramsBothWaysAndStopsWithItsCounters) {
  make_engine();
  const auto started = ok_of(request(start_request(to_addr(relay.udp_endpoint()))));
  EXPECT_EQ(started.message, "session started");
  EXPECT_EQ(started.connection_id, "00c0ffee00000001");
  ASSERT_TRUE(started.session_token.has_value());
  EXPECT_EQ(started.session_token->expose(), "tok-1");
  ASSERT_TRUE(relay.wait_for_handshakes(1));
  EXPECT_EQ(relay.handshakes()[0].connection_id, kCid);
  ASSERT_TRUE(logs.find("Noise IKpsk2 handshake completed"));
  ASSERT_TRUE(logs.find("acceleration session started"));
  {
    std::lock_guard lock(capture->mutex);
    ASSERT_TRUE(capture->request);
    EXPECT_EQ(capture->request->pid, kPid);
    ASSERT_EQ(capture->request->capture_ports.size(), 1u);
  }

  const Bytes g1 = {1, 2, 3}, g2 = {4, 5, 6, 7}, g3(1200, 0xAB);
  game_sends(g1);
  game_sends(g2);
  game_sends(g3);
  const auto data = wait_for_kind(relay, crypto::TunnelFrameKind::Data, 3);
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].payload, g1);
  EXPECT_EQ(data[1].payload, g2);
  EXPECT_EQ(data[2].payload, g3);
  // No secondary relay: no duplicate flag; the backend is flow-correlating and no game address was given.
  EXPECT_EQ(data[0].path_flags, 1u << 3);
  EXPECT_EQ(data[0].path_id, 0u);

  const auto back = injected(3);  // the relay echoes each Data frame
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], g1);
  EXPECT_EQ(back[2], g3);

  // A datagram is counted once its send completes, which may be after the relay has already echoed it.
  ipc::IpcResponse status = request(ipc::IpcRequest::GetStatus{});
  (void)testing::eventually([&] {
    status = request(ipc::IpcRequest::GetStatus{});
    const auto* now = std::get_if<ipc::IpcResponse::Status>(&status.kind);
    return now != nullptr && now->sessions.size() == 1 && now->sessions[0].stats.tx_packets == 3 &&
           now->sessions[0].stats.rx_packets == 3;
  });
  const auto* st = std::get_if<ipc::IpcResponse::Status>(&status.kind);
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(st->sessions.size(), 1u);
  const auto& s = st->sessions[0];
  EXPECT_EQ(s.connection_id, kCid);
  EXPECT_EQ(s.pid, kPid);
  EXPECT_EQ(s.state, ipc::SessionState::Active);
  EXPECT_EQ(s.transport, "udp");
  EXPECT_EQ(s.interception_backend, "windivert_flow_correlator");
  EXPECT_EQ(s.stats.tx_packets, 3u);
  EXPECT_EQ(s.stats.tx_bytes, g1.size() + g2.size() + g3.size());
  EXPECT_EQ(s.stats.rx_packets, 3u);
  ASSERT_TRUE(s.stats.multipath.has_value());
  EXPECT_EQ(s.stats.multipath->paths[1].is_physical_up, false);

  const auto stopped = ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
  EXPECT_EQ(stopped.message, "session stopped");
  ASSERT_TRUE(stopped.stats.has_value());
  EXPECT_EQ(stopped.stats->tx_packets, 3u);
  EXPECT_EQ(stopped.stats->rx_packets, 3u);
  EXPECT_EQ(capture->released.load(), 1);
  const auto drained = logs.find("session drained, CLOSE sent");
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->field("flushed"), "0");
  ASSERT_TRUE(logs.find("acceleration session stopped"));
  EXPECT_EQ(wait_for_kind(relay, crypto::TunnelFrameKind::Close, 1).size(), 1u);
  EXPECT_FALSE(engine->with_backend_for_test(
      [](auto& b) { return static_cast<intercept::WinDivertBackend&>(b).is_attached(kPid); }));

  // Stopped twice: the second finds nothing.
  const auto again = request(ipc::IpcRequest::StopGameSession{kCid});
  const auto* err = std::get_if<ipc::IpcResponse::Error>(&again.kind);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, "session_not_found");
  EXPECT_EQ(err->message, "session 00c0ffee00000001 not found");
}

// The capture's thread hands datagrams to the session's sender, which seals and sends them itself while the
// loop lends it the sockets.
struct HandingThread {
  explicit HandingThread(std::shared_ptr<engine::SessionSender> s) : sender(std::move(s)) {}
  ~HandingThread() { finish(); }
  // Hands datagrams, each with its number in its first four bytes, until finish().
  void start() {
    thread = std::thread([this] {
      Bytes d(48, 0x77);
      while (!done.load()) {
        store_be32(d.data(), static_cast<std::uint32_t>(handed.load()));
        if (sender->send(d)) handed.fetch_add(1);
        // Paced so the relay keeps up: a datagram it had no room for would be lost, Close among them.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void finish() {
    done.store(true);
    if (thread.joinable()) thread.join();
  }
  std::shared_ptr<engine::SessionSender> sender;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> handed{0};
  std::thread thread;
};

TEST_F(EngineFixture, DatagramsSentOnTheCapturesThreadShareOneCounterWithTheLoopsFramesAndCloseComesLast) {
  config.probe_interval = 5ms;  // pings from the loop's strand interleave with the handed datagrams
  make_engine();
  ok_of(request(start_request(to_addr(relay.udp_endpoint()))));
  const auto sender = captures_sender();
  ASSERT_TRUE(sender);
  ASSERT_TRUE(testing::eventually([&] { return sender->lent(); }));  // the loop lent its socket

  HandingThread game(sender);
  game.start();
  ASSERT_GE(injected(64).size(), 64u);                                           // echoed while handed
  ASSERT_GE(wait_for_kind(relay, crypto::TunnelFrameKind::Ping, 3).size(), 3u);  // the loop's own frames
  // Stopped while the thread keeps handing: what it hands from then on queues for the drain or is refused.
  const auto stopped = ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
  EXPECT_FALSE(sender->lent());
  const std::uint64_t handed_at_stop = game.handed.load();
  game.finish();
  ASSERT_TRUE(stopped.stats.has_value());
  EXPECT_EQ(stopped.stats->tx_errors, 0u);
  EXPECT_LE(stopped.stats->tx_packets, handed_at_stop);
  EXPECT_GE(stopped.stats->tx_packets, 64u);

  ASSERT_EQ(wait_for_kind(relay, crypto::TunnelFrameKind::Close, 1).size(), 1u);
  const auto all = relay.wait_for_frames(1);
  EXPECT_TRUE(relay.rejected_frames().empty());  // no counter was used twice
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().frame.kind, static_cast<std::uint8_t>(crypto::TunnelFrameKind::Close));
  std::vector<std::uint64_t> counters;
  for (const auto& f : all) counters.push_back(f.frame.counter);
  std::sort(counters.begin(), counters.end());
  EXPECT_EQ(std::adjacent_find(counters.begin(), counters.end()), counters.end());
  // Each handed datagram went once (loopback may still drop one the relay had no room for).
  std::vector<std::uint32_t> numbers;
  for (const auto& f : all) {
    if (f.frame.kind != static_cast<std::uint8_t>(crypto::TunnelFrameKind::Data)) continue;
    ASSERT_GE(f.frame.payload.size(), 4u);
    numbers.push_back(load_be32(f.frame.payload.data()));
  }
  EXPECT_LE(numbers.size(), stopped.stats->tx_packets);
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
  EXPECT_FALSE(logs.find("tunnel send error"));
}

TEST_F(EngineFixture, AMigrationWhileTheCapturesThreadSendsTakesTheSocketBackFirst) {
  make_engine();
  ok_of(request(start_request(to_addr(relay.udp_endpoint()))));
  const auto sender = captures_sender();
  ASSERT_TRUE(sender);
  HandingThread game(sender);
  game.start();
  ASSERT_GE(injected(16).size(), 16u);
  for (int i = 0; i < 5; ++i) {
    ok_of(request(ipc::IpcRequest::MigrateGameSession{kCid, 0, SocketAddress::v4({127, 0, 0, 1}, 0)}));
    EXPECT_TRUE(sender->lent());  // lent again, the new socket
  }
  const std::uint64_t before = game.handed.load();
  ASSERT_TRUE(testing::eventually([&] { return game.handed.load() > before + 16; }));  // still handing
  // A send on a socket that was closed under it would fail (or go out on whatever reused the descriptor).
  const auto status = request(ipc::IpcRequest::GetStatus{});
  const auto* st = std::get_if<ipc::IpcResponse::Status>(&status.kind);
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(st->sessions.size(), 1u);
  EXPECT_EQ(st->sessions[0].stats.tx_errors, 0u);
  ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
  game.finish();
}

TEST_F(EngineFixture, AnAbortedLoopTakesItsSocketsBackFromTheCapturesThreadBeforeItClosesThem) {
  config.drain_timeout = 50ms;
  make_engine();
  engine->set_ignore_stop_for_test(true);
  ok_of(request(start_request(to_addr(relay.udp_endpoint()))));
  const auto sender = captures_sender();
  ASSERT_TRUE(sender);
  HandingThread game(sender);
  game.start();
  ASSERT_GE(injected(8).size(), 8u);
  ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
  ASSERT_TRUE(logs.find("session loop exceeded drain budget; aborting"));
  ASSERT_TRUE(testing::eventually([&] { return capture->released.load() == 1; }));
  EXPECT_FALSE(sender->lent());
  // The thread goes on handing to a session that is gone: refused, nothing sent, nothing touched that is freed.
  const std::uint64_t handed = game.handed.load();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(sender->send(Bytes(16, 1)));
  game.finish();
  EXPECT_EQ(game.handed.load(), handed);
}

TEST_F(EngineFixture, StopWithDatagramsQueuedFlushesThemThenSendsOneClosePerPath) {
  // The secondary relay is a bare socket: it sees the sealed bytes without opening them.
  asio::io_context side;
  asio::ip::udp::socket secondary(side, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  make_engine();
  engine->set_hold_outbound_for_test(true);
  auto req = start_request(to_addr(relay.udp_endpoint()));
  req.secondary_relay_addr = to_addr(secondary.local_endpoint());
  ok_of(request(req));
  relay.set_echo_data(false);

  const Bytes g(64, 0x11);
  game_sends(g);
  game_sends(g);
  game_sends(g);
  const auto stopped = ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
  ASSERT_TRUE(stopped.stats.has_value());
  EXPECT_EQ(stopped.stats->tx_packets, 3u);
  // Both paths usable and lowest-latency-first: each datagram also went as a copy on path 1.
  EXPECT_EQ(stopped.stats->tx_redundant_copies, 3u);
  const auto drained = logs.find("session drained, CLOSE sent");
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->field("flushed"), "3");

  const auto close = wait_for_kind(relay, crypto::TunnelFrameKind::Close, 1);
  ASSERT_EQ(close.size(), 1u);
  const auto data = wait_for_kind(relay, crypto::TunnelFrameKind::Data, 3);
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].path_flags & 1u, 1u);  // duplicate flag

  // Path 1 saw the same sealed frames (same counters) and its own Close copy.
  std::vector<std::uint64_t> counters;
  std::array<std::uint8_t, 2048> buf{};
  secondary.non_blocking(true);
  for (;;) {
    boost::system::error_code ec;
    const auto n = secondary.receive(asio::buffer(buf), 0, ec);
    if (ec) break;
    ASSERT_GE(n, 17u);
    EXPECT_EQ(load_be64(buf.data()), kCid);
    counters.push_back(load_be64(buf.data() + 9));
  }
  std::vector<std::uint64_t> expected;
  for (const auto& f : data) expected.push_back(f.counter);
  expected.push_back(close[0].counter);
  // Pings may also have reached path 1; keep only the frames the primary saw too.
  std::vector<std::uint64_t> shared;
  for (auto c : counters) {
    if (std::find(expected.begin(), expected.end(), c) != expected.end()) shared.push_back(c);
  }
  EXPECT_EQ(shared, expected);
}

TEST_F(EngineFixture, GameDatagramsFlowBothWaysWhileTheMultipathStateIsLocked) {
  // The packet path reads the redundancy decision and counts per-path traffic without the multipath lock: a
  // status reader holding it never stalls the game's datagrams. No probe tick runs during the test (it is
  // the one packet-path neighbour that does take the lock).
  asio::io_context side;
  asio::ip::udp::socket secondary(side, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  config.probe_interval = 1h;
  make_engine();
  auto req = start_request(to_addr(relay.udp_endpoint()));
  req.secondary_relay_addr = to_addr(secondary.local_endpoint());
  ok_of(request(req));
  auto block = engine->find_session_block(kCid);
  ASSERT_TRUE(block);

  const Bytes g(64, 0x33);
  {
    std::lock_guard held((*block)->stats.multipath_mutex);
    for (int i = 0; i < 3; ++i) game_sends(g);
    const auto data = wait_for_kind(relay, crypto::TunnelFrameKind::Data, 3);
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0].path_flags & 1u, 1u) << "both paths up: each datagram also goes on path 1";
    EXPECT_EQ(injected(3).size(), 3u);
  }

  // What was counted without the lock reaches the report once, whether or not a fold ran in between.
  ipc::IpcResponse status;
  ASSERT_TRUE(testing::eventually([&] {
    status = request(ipc::IpcRequest::GetStatus{});
    const auto* now = std::get_if<ipc::IpcResponse::Status>(&status.kind);
    return now != nullptr && now->sessions.size() == 1 && now->sessions[0].stats.rx_packets == 3;
  }));
  const auto& mp = std::get<ipc::IpcResponse::Status>(status.kind).sessions[0].stats.multipath;
  ASSERT_TRUE(mp.has_value());
  ASSERT_EQ(mp->paths.size(), 2u);
  EXPECT_EQ(mp->paths[0].tx_frames, 3u);
  EXPECT_EQ(mp->paths[1].tx_frames, 3u);
  EXPECT_EQ(mp->paths[0].rx_first, 3u);
  EXPECT_EQ(mp->paths[0].rx_frames, 3u);
  (void)(*block)->stats.with_multipath([](MultipathState&) {});  // folds the pending counts into the state
  const auto again = engine->find_session_block(kCid).value()->stats.snapshot_session_counters();
  ASSERT_TRUE(again.multipath.has_value());
  EXPECT_EQ(again.multipath->paths[0].tx_frames, 3u);
  EXPECT_EQ(again.multipath->paths[0].rx_first, 3u);
  ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
}

// A hand-set clock that moves `step` forward at every reading.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  [[nodiscard]] MonoTime mono_now() const override {
    return MonoTime(MonoTime::duration(ticks_.fetch_add(step_.count()) + step_.count()));
  }
  [[nodiscard]] std::uint64_t unix_ms() const override { return 0; }

 private:
  std::chrono::nanoseconds step_;
  mutable std::atomic<std::int64_t> ticks_{0};
};

TEST_F(EngineFixture, DrainFlushesOnlyWithinItsBudgetByTheLoopsClock) {
  // Each reading of the loop's clock spends more than the whole drain budget: the drain's deadline has passed
  // before the first queued datagram, so it flushes none and still sends Close.
  const SteppingClock clock(config.drain_timeout + 1ms);
  make_engine();
  engine->set_clock_for_test(&clock);
  engine->set_hold_outbound_for_test(true);
  ok_of(request(start_request(to_addr(relay.udp_endpoint()))));
  const Bytes g(16, 0x22);
  game_sends(g);
  game_sends(g);
  const auto stopped = ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
  ASSERT_TRUE(stopped.stats.has_value());
  EXPECT_EQ(stopped.stats->tx_packets, 0u);
  const auto drained = logs.find("session drained, CLOSE sent");
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->field("flushed"), "0");
  EXPECT_EQ(wait_for_kind(relay, crypto::TunnelFrameKind::Close, 1).size(), 1u);
}

using testing::HandClock;

TEST_F(EngineFixture, ALoopsProbeClosesTheSendGateByTheEnginesClock) {
  // The loop stamps its probe with the engine's clock and the gate compares on that clock: however much real
  // time passes, the gate stays closed until hand time has moved a whole window past the probe.
  HandClock clock(0ns);  // at the clock's epoch, far behind the system's monotonic time
  make_engine();
  engine->set_clock_for_test(&clock);
  ok_of(request(start_request(to_addr(relay.udp_endpoint()))));
  ASSERT_EQ(wait_for_kind(relay, crypto::TunnelFrameKind::Ping, 1).size(), 1u);  // the probe, stamped at hand 0
  EXPECT_FALSE(engine->gate_try_pass(7));
  ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));  // no loop is left to probe again
  clock.advance(kSendGateWindow - 1ns);
  EXPECT_FALSE(engine->gate_try_pass(7));
  clock.advance(1ns);
  EXPECT_TRUE(engine->gate_try_pass(7));
}

TEST_F(EngineFixture, SilentUdpRelayFallsBackToWebSocket) {
  // The UDP relay is a socket that never answers; the fallback endpoint is the fake relay's WebSocket.
  use_patient_fallback();
  start_falling_back_to(to_addr(relay.websocket_endpoint()));
  ASSERT_TRUE(logs.find("UDP handshake timed out; activating MASQUE / WebSocket fallback on :443"));
  ASSERT_TRUE(relay.wait_for_handshakes(1));
  EXPECT_EQ(relay.handshakes()[0].transport, RelayTransport::WebSocket);
  const auto done = logs.find("Noise IKpsk2 handshake completed");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->field("transport"), "websocket_tls");

  const Bytes g = {9, 8, 7};
  game_sends(g);
  const auto data = wait_for_kind(relay, crypto::TunnelFrameKind::Data, 1);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].payload, g);
  const auto back = injected(1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], g);
  const auto snap = engine->snapshot_sessions();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].transport, "websocket_tls");

  // The relay ends the stream: the session does not go deaf; it goes back to UDP and says so. The relay takes
  // no new WebSocket first, so that a probe tick that finds UDP still down cannot open the fallback again
  // before the test looks.
  relay.stop_websocket();
  relay.close_connection();
  ASSERT_TRUE(testing::eventually(
      [&] { return logs.find("fallback transport ended; resuming UDP receive").has_value(); }, kHangGuard));
  EXPECT_EQ(engine->snapshot_sessions()[0].transport, "udp");
  ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
}

// A relay that restarts loses the session's keys: every frame of the old keys is refused and no pong comes back.
// Short bounds: how soon a silent relay is noticed is not what these tests are about.
void use_quick_silence_rules(EngineConfig& config) {
  config.relay_silence_bound = 300ms;
  config.multipath.max_probe_timeout = 200ms;
}

std::vector<ipc::SafetyEvent> session_events(const ipc::IpcResponse& r) {
  const auto* events = std::get_if<ipc::IpcResponse::SecurityEvents>(&r.kind);
  return events ? events->events : std::vector<ipc::SafetyEvent>{};
}

TEST_F(EngineFixture, ARelayThatComesBackWithoutTheSessionsKeysIsHandshakenWithAgain) {
  use_quick_silence_rules(config);
  config.handshake_attempts = 200;  // the relay stays away for a few attempts; a guard, not a duration
  make_engine();
  ok_of(request(start_request(to_addr(relay.udp_endpoint()))));
  ASSERT_TRUE(relay.wait_for_handshakes(1));
  const Bytes before = {1, 2, 3};
  game_sends(before);
  ASSERT_EQ(injected(1).size(), 1u);

  // The relay goes down and forgets the session; while it is away nothing is answered, not even a handshake.
  relay.forget_sessions(/*away=*/true);
  ASSERT_TRUE(
      testing::eventually([&] { return logs.find("relay silent on every path; handshaking again").has_value(); }));
  relay.come_back();
  ASSERT_TRUE(relay.wait_for_handshakes(2));
  ASSERT_TRUE(testing::eventually(
      [&] { return logs.find("handshake with the relay renewed; session goes on with new keys").has_value(); }));
  EXPECT_EQ(relay.handshakes()[1].connection_id, kCid);
  EXPECT_EQ(capture->released.load(), 0) << "the capture stays while the session can carry packets";

  // The game's datagrams flow again under the new keys, both ways.
  const Bytes after = {4, 5, 6, 7};
  game_sends(after);
  const auto back = injected(1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], after);

  const ipc::IpcResponse reply = request(ipc::IpcRequest::GetStatus{});
  const auto* status = std::get_if<ipc::IpcResponse::Status>(&reply.kind);
  ASSERT_NE(status, nullptr);
  ASSERT_EQ(status->sessions.size(), 1u);
  EXPECT_EQ(status->sessions[0].state, ipc::SessionState::Active);
  EXPECT_EQ(status->sessions[0].rehandshakes, std::optional<std::uint64_t>(1));
  EXPECT_FALSE(status->sessions[0].end_reason.has_value());
  const auto events = session_events(request(ipc::IpcRequest::GetSecurityEvents{}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "relay_rehandshake");
  EXPECT_EQ(events[0].action, "session_rekeyed");
  EXPECT_EQ(events[0].pid, kPid);
  ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
}

TEST_F(EngineFixture, ARelayThatStaysAwayEndsTheSessionAndRemovesItsCapture) {
  use_quick_silence_rules(config);
  make_engine();
  ok_of(request(start_request(to_addr(relay.udp_endpoint()))));
  ASSERT_TRUE(relay.wait_for_handshakes(1));
  relay.forget_sessions(/*away=*/true);

  // Three unanswered attempts of the start's handshake rules, then the session gives the game back.
  ASSERT_TRUE(testing::eventually([&] { return capture->released.load() == 1; }));
  const auto gone = logs.find("relay unreachable; session ended and its capture removed");
  ASSERT_TRUE(gone);
  const std::string reason = fmt::format(
      "relay unreachable: handshake with relay 127.0.0.1:{} timed out after 3 "
      "attempt(s)",
      relay.udp_endpoint().port());
  EXPECT_EQ(gone->field("reason"), reason);
  std::size_t sent = 0;
  for (const auto& e : logs.events()) sent += e.message == "sent Noise Msg 1";
  EXPECT_EQ(sent, 1u + 3u) << "the start's attempt, then the three of the new handshake";

  const ipc::IpcResponse reply = request(ipc::IpcRequest::GetStatus{});
  const auto* status = std::get_if<ipc::IpcResponse::Status>(&reply.kind);
  ASSERT_NE(status, nullptr);
  ASSERT_EQ(status->sessions.size(), 1u);
  EXPECT_EQ(status->sessions[0].state, ipc::SessionState::Closed);
  EXPECT_EQ(status->sessions[0].end_reason, std::optional<std::string>(reason));
  const auto events = session_events(request(ipc::IpcRequest::GetSecurityEvents{}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "relay_lost");
  EXPECT_EQ(events[0].action, "reverted_to_direct");
  EXPECT_EQ(events[0].reason, reason);

  // The closed session holds neither its id nor its pid: the same game starts again once the relay is back.
  relay.come_back();
  ok_of(request(start_request(to_addr(relay.udp_endpoint()))));
  ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
}

// While UDP is down and the fallback cannot be opened, the opening is tried on every probe tick, but the warning
// comes once when UDP goes down and then at most once per interval, counting the attempts in between.
TEST_F(EngineFixture, AFallbackThatCannotOpenIsTriedEveryTickAndSaidOncePerInterval) {
  testing::HandClock clock;
  config.relay_silence_bound = std::chrono::hours(1);  // the fallback alone is under test
  config.multipath.max_probe_timeout = 200ms;
  make_engine();
  engine->set_clock_for_test(&clock);
  // A closed loopback port: every opening of the fallback is refused at once.
  std::uint16_t closed_port = 0;
  {
    asio::ip::tcp::acceptor closed(side, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    closed_port = closed.local_endpoint().port();
  }
  auto req = start_request(to_addr(relay.udp_endpoint()));
  req.fallback_relay_addr = SocketAddress::v4({127, 0, 0, 1}, closed_port);
  ok_of(request(req));
  const auto block = engine->find_session_block(kCid);
  ASSERT_TRUE(block.has_value());
  relay.forget_sessions(/*away=*/true);  // no pong comes back any more

  const auto path0 = [&] {
    std::pair<std::uint64_t, std::uint32_t> sent_and_lost;
    (void)(*block)->stats.with_multipath([&](MultipathState& mp) {
      sent_and_lost = {mp.path(0).probes_sent, mp.path(0).consecutive_losses};
    });
    return sent_and_lost;
  };
  // Each step of the hand clock lets one ping out; those older than the probe time-out count as lost.
  while (path0().second < engine::kFallbackProbeTimeouts) {
    const std::uint64_t sent = path0().first;
    clock.advance(300ms);
    ASSERT_TRUE(testing::eventually([&] { return path0().first > sent; }));
  }
  const auto said = [&] {
    std::vector<log::Event> out;
    for (const auto& e : logs.events()) {
      if (e.message == "UDP probe timeouts detected; activating fallback transport on port :443") out.push_back(e);
    }
    return out;
  };
  const auto failures = [&] { return (*block)->stats.fallback_open_failures.load(); };
  // The hand clock stands still: every real tick tries again, and none of them says so again.
  ASSERT_TRUE(testing::eventually([&] { return failures() >= 6; }));
  ASSERT_EQ(said().size(), 1u);
  EXPECT_EQ(said()[0].field("attempts"), "1");

  const std::uint64_t before = failures();
  clock.advance(engine::kFallbackLogInterval);
  ASSERT_TRUE(testing::eventually([&] { return said().size() == 2; }));
  EXPECT_GE(std::stoull(std::string(*said()[1].field("attempts"))), before);
  ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
}

// Time settings at their largest (2^64-1 ms) mean "never": a deadline computed from one saturates instead of
// wrapping round into the past, where every handshake attempt would time out at once and every stop would abort
// the loop it waits for. The engine is configured from the settings as the service does it.
TEST_F(EngineFixture, TheLargestTimeSettingsNeverCutAnythingShort) {
  TempDirForTest dir;
  MapEnvironment env{{"ProgramData", dir.path().string()},
                     {"TERVIK_HANDSHAKE_TIMEOUT_MS", "18446744073709551615"},
                     {"TERVIK_DRAIN_TIMEOUT_MS", "18446744073709551615"}};
  const auto settings = load_service_config_from_env(env);
  ASSERT_TRUE(settings.has_value());
  auto built = build_engine_config(*settings);
  ASSERT_TRUE(built.has_value());
  config = std::move(*built);
  make_engine();
  ok_of(request(start_request(to_addr(relay.udp_endpoint()))));
  ASSERT_TRUE(logs.find("Noise IKpsk2 handshake completed"));
  const Bytes g = {3, 1, 4};
  game_sends(g);
  ASSERT_EQ(injected(1).size(), 1u);
  ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
  EXPECT_FALSE(logs.find("session loop exceeded drain budget; aborting"));
  EXPECT_EQ(wait_for_kind(relay, crypto::TunnelFrameKind::Close, 1).size(), 1u) << "the loop drained and said Close";
}

// Takes one datagram from a socket the test holds, waiting (bounded) for it; false when none came.
bool take_datagram(asio::ip::udp::socket& s, int wait_ms) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, wait_ms) != 1) return false;
  std::array<std::uint8_t, 2048> buf{};
  return ::recv(s.native_handle(), buf.data(), buf.size(), 0) >= 0;
}

TEST_F(EngineFixture, SessionOverWebSocketIdlesWithoutSpinning) {
  // While the WebSocket carries the session, both UDP receivers wait for the fallback to end. Waiting must not
  // wake the other waiter: then an idle session wakes nothing between two probe ticks.
  use_patient_fallback();
  start_falling_back_to(to_addr(relay.websocket_endpoint()));
  ASSERT_TRUE(relay.wait_for_handshakes(1));
  const auto block = engine->find_session_block(kCid);
  ASSERT_TRUE(block.has_value());
  ASSERT_EQ(engine->snapshot_sessions()[0].transport, "websocket_tls");

  // The loop still probes the silent UDP relay once a tick: those probes count the idle time.
  while (take_datagram(silent, 0)) {
  }
  const std::uint64_t before = (*block)->loop_wakeups.load();
  constexpr std::uint64_t kTicks = 5;
  for (std::uint64_t i = 0; i < kTicks; ++i) {
    ASSERT_TRUE(take_datagram(silent, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())));
  }
  const std::uint64_t woke = (*block)->loop_wakeups.load() - before;
  EXPECT_LE(woke, kTicks) << "waiting branches woke each other " << woke << " times in " << kTicks << " ticks";
  ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
}

TEST_F(EngineFixture, WebSocketThatCannotOpenGivesWayToConnectUdp) {
  // The CONNECT-UDP endpoint does not answer a WebSocket upgrade: the open is cut at the handshake time-out.
  start_falling_back_to(to_addr(relay.masque_endpoint()));
  ASSERT_TRUE(logs.find("WebSocket fallback connection failed, attempting MASQUE CONNECT-UDP capsule stream"));
  ASSERT_TRUE(relay.wait_for_handshakes(1));
  EXPECT_EQ(relay.handshakes().back().transport, RelayTransport::Masque);
  const auto requests = relay.masque_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(
      requests.back().find(fmt::format("CONNECT /v1/masque/udp/127.0.0.1/{} HTTP/1.1", silent.local_endpoint().port())),
      std::string::npos);
  const auto snap = engine->snapshot_sessions();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].transport, "masque_h3");
  const Bytes g = {1, 1, 2, 3, 5};
  game_sends(g);
  const auto back = injected(1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], g);
  ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
}

TEST_F(EngineFixture, ThreeSilentAttemptsAndAFailedFallbackGiveTheHandshakeTimeout) {
  relay.set_handshake_reply(HandshakeReply::Silent);
  make_engine();
  auto req = start_request(to_addr(relay.udp_endpoint()));
  req.fallback_relay_addr = to_addr(relay.websocket_endpoint());
  const auto r = request(req);
  const auto* err = std::get_if<ipc::IpcResponse::Error>(&r.kind);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, "handshake_timeout");
  EXPECT_EQ(err->message,
            fmt::format("handshake with relay 127.0.0.1:{} timed out after 3 attempt(s)", relay.udp_endpoint().port()));
  EXPECT_TRUE(logs.find("Fallback handshake also failed; returning original handshake timeout"));
  std::size_t sent = 0;
  for (const auto& e : logs.events()) sent += e.message == "sent Noise Msg 1";
  EXPECT_EQ(sent, 3u);
  EXPECT_TRUE(engine->snapshot_sessions().empty());
  EXPECT_FALSE(capture->request.has_value());
}

TEST_F(EngineFixture, HandshakeAttemptsOfZeroBehaveAsOne) {
  relay.set_handshake_reply(HandshakeReply::Silent);
  config.handshake_attempts = 0;
  make_engine();
  auto req = start_request(to_addr(relay.udp_endpoint()));
  req.fallback_relay_addr = to_addr(relay.websocket_endpoint());
  const auto r = request(req);
  const auto* err = std::get_if<ipc::IpcResponse::Error>(&r.kind);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->message.find("after 1 attempt(s)"), std::string::npos);
}

TEST_F(EngineFixture, CorruptReplyEndsTheStartWithTheTunnelError) {
  relay.set_handshake_reply(HandshakeReply::CorruptDatagram);
  make_engine();
  const auto r = request(start_request(to_addr(relay.udp_endpoint())));
  const auto* err = std::get_if<ipc::IpcResponse::Error>(&r.kind);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, "tunnel");
  EXPECT_FALSE(logs.find("UDP handshake timed out; activating MASQUE / WebSocket fallback on :443"));
}

TEST_F(EngineFixture, ConflictsAndTheReapingOfClosedSessions) {
  make_engine();
  ok_of(request(start_request(to_addr(relay.udp_endpoint()))));
  struct Case {
    std::uint64_t cid;
    std::uint32_t pid;
    const char* code;
    std::string message;
  };
  const Case cases[] = {
      {kCid, 1, "session_already_active", "session 00c0ffee00000001 is already active"},
      {kCid, kPid, "session_already_active", "session 00c0ffee00000001 is already active"},
      {kCid + 1, kPid, "pid_already_accelerated", fmt::format("process {} is already being accelerated", kPid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto req = start_request(to_addr(relay.udp_endpoint()));
    req.connection_id = c.cid;
    req.pid = c.pid;
    const auto r = request(req);
    const auto* err = std::get_if<ipc::IpcResponse::Error>(&r.kind);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, c.code);
    EXPECT_EQ(err->message, c.message);
  }
  // The relay closes the session: it stays listed as closed, and a new start with its id reaps it.
  relay.send_close();
  (void)testing::eventually([&] { return engine->snapshot_sessions()[0].state == ipc::SessionState::Closed; },
                            kHangGuard);
  ASSERT_EQ(engine->snapshot_sessions()[0].state, ipc::SessionState::Closed);
  EXPECT_TRUE(logs.find("relay closed the session"));
  EXPECT_FALSE(logs.find("session drained, CLOSE sent"));
  ok_of(request(start_request(to_addr(relay.udp_endpoint()))));
  const auto snap = engine->snapshot_sessions();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].state, ipc::SessionState::Active);
  ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
}

TEST_F(EngineFixture, SecondaryEqualToRelayAndAFailedCaptureAreRefused) {
  make_engine();
  auto same = start_request(to_addr(relay.udp_endpoint()));
  same.secondary_relay_addr = same.relay_addr;
  const auto r1 = request(same);
  ASSERT_TRUE(std::holds_alternative<ipc::IpcResponse::Error>(r1.kind));
  EXPECT_EQ(std::get<ipc::IpcResponse::Error>(r1.kind).code, "invalid_request");

  capture->fail = true;
  const auto r2 = request(start_request(to_addr(relay.udp_endpoint())));
  ASSERT_TRUE(std::holds_alternative<ipc::IpcResponse::Error>(r2.kind));
  EXPECT_EQ(std::get<ipc::IpcResponse::Error>(r2.kind).code, "intercept");
  // The interception layer's own message follows the prefix unchanged.
  EXPECT_EQ(std::get<ipc::IpcResponse::Error>(r2.kind).message,
            "interception error: I/O error: game has no exclusively owned eligible UDP port");
  EXPECT_TRUE(engine->snapshot_sessions().empty());
  EXPECT_FALSE(engine->with_backend_for_test(
      [](auto& b) { return static_cast<intercept::WinDivertBackend&>(b).is_attached(kPid); }));
}

// The capture start blocks until the test lets it go. Meanwhile the status and the snapshot are answered, and
// starts that conflict with the one in progress are refused as they would be once it is in the table.
TEST_F(EngineFixture, StatusAnswersWhileACaptureStartIsBlocked) {
  CaptureGate gate;
  make_engine(gate);
  const auto answered = [](std::future<ipc::IpcResponse>& f) {
    return f.wait_for(kHangGuard) == std::future_status::ready;
  };
  const ipc::IpcRequest start{start_request(to_addr(relay.udp_endpoint()))};
  auto started = request_async(start);
  ASSERT_EQ(gate.entered.get_future().wait_for(kHangGuard), std::future_status::ready);

  const ipc::IpcRequest status{ipc::IpcRequest::GetStatus{}};
  auto same_id = start;
  std::get<ipc::IpcRequest::StartGameSession>(same_id.kind).pid = kPid + 1;
  auto same_pid = start;
  std::get<ipc::IpcRequest::StartGameSession>(same_pid.kind).connection_id = kCid + 1;
  auto status_reply = request_async(status);
  auto same_id_reply = request_async(same_id);
  auto same_pid_reply = request_async(same_pid);
  const bool all_answered = answered(status_reply) && answered(same_id_reply) && answered(same_pid_reply);
  const bool snapshot_empty = all_answered && engine->snapshot_sessions().empty();  // else it would wait too
  gate.release.count_down();  // whatever happened above, the start may now finish
  ASSERT_TRUE(answered(started));
  EXPECT_TRUE(all_answered) << "a request waited behind the capture start";
  EXPECT_TRUE(snapshot_empty) << "a start is listed once it is committed";
  ASSERT_TRUE(answered(status_reply) && answered(same_id_reply) && answered(same_pid_reply));
  const auto st = status_reply.get();
  ASSERT_TRUE(std::holds_alternative<ipc::IpcResponse::Status>(st.kind));
  EXPECT_TRUE(std::get<ipc::IpcResponse::Status>(st.kind).sessions.empty());
  EXPECT_EQ(std::get<ipc::IpcResponse::Status>(st.kind).interception_backend, "windivert_flow_correlator");
  const struct {
    ipc::IpcResponse reply;
    const char* code;
  } refused[] = {{same_id_reply.get(), "session_already_active"}, {same_pid_reply.get(), "pid_already_accelerated"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.code);
    const auto* err = std::get_if<ipc::IpcResponse::Error>(&r.reply.kind);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, r.code);
  }

  ok_of(started.get());
  const auto snap = engine->snapshot_sessions();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].state, ipc::SessionState::Active);
  ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
}

// The service stops while a start waits for its capture: the start gives its reservation back instead of
// committing, so no session appears after the engine has been drained; and later starts are refused.
TEST_F(EngineFixture, AStartInProgressWhenTheEngineStopsIsNeverCommitted) {
  CaptureGate gate;
  make_engine(gate);
  const ipc::IpcRequest start{start_request(to_addr(relay.udp_endpoint()))};
  auto reply = request_async(start);
  ASSERT_EQ(gate.entered.get_future().wait_for(kHangGuard), std::future_status::ready);
  engine->refuse_new_sessions();
  EXPECT_EQ(run(engine->stop_all_sessions()), 0u);
  gate.release.count_down();

  ASSERT_EQ(reply.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<ipc::IpcResponse::Error>(reply.get().kind));
  EXPECT_TRUE(engine->snapshot_sessions().empty());
  EXPECT_EQ(capture->released.load(), 1) << "the capture that did start is stopped";
  EXPECT_FALSE(engine->with_backend_for_test(
      [](auto& b) { return static_cast<intercept::WinDivertBackend&>(b).is_attached(kPid); }));
  const auto again = request(start_request(to_addr(relay.udp_endpoint())));
  EXPECT_TRUE(std::holds_alternative<ipc::IpcResponse::Error>(again.kind));
  run([](std::shared_ptr<Engine> e) -> asio::awaitable<bool> {
    co_await e->stop_tasks();
    co_return true;
  }(engine));
}

TEST_F(EngineFixture, LoopThatIgnoresTheStopIsAbortedAtTheDrainDeadline) {
  config.drain_timeout = 50ms;
  make_engine();
  engine->set_ignore_stop_for_test(true);
  ok_of(request(start_request(to_addr(relay.udp_endpoint()))));
  const auto stopped = ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
  EXPECT_TRUE(stopped.stats.has_value());
  const auto warn = logs.find("session loop exceeded drain budget; aborting");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->field("cid"), "00c0ffee00000001");
  EXPECT_FALSE(logs.find("session drained, CLOSE sent"));
  // The aborted loop released the capture as it went.
  (void)testing::eventually([&] { return capture->released.load() != 0; }, kHangGuard);
  EXPECT_EQ(capture->released.load(), 1);
}

TEST_F(EngineFixture, MigrationMovesAPathAndRefusesMissingOnes) {
  make_engine();
  ok_of(request(start_request(to_addr(relay.udp_endpoint()))));
  struct Case {
    std::uint16_t path;
    const char* message;
  };
  for (const auto c :
       {Case{2, "invalid IPC request: path does not exist"}, Case{1, "invalid IPC request: path does not exist"}}) {
    const auto r = request(ipc::IpcRequest::MigrateGameSession{kCid, c.path, std::nullopt});
    const auto* err = std::get_if<ipc::IpcResponse::Error>(&r.kind);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->message, c.message);
  }
  const auto moved = ok_of(request(ipc::IpcRequest::MigrateGameSession{kCid, 0, SocketAddress::v4({127, 0, 0, 1}, 0)}));
  EXPECT_EQ(moved.message.rfind("migrated to 127.0.0.1:", 0), 0u);
  ASSERT_TRUE(logs.find("Client socket dynamically migrated to new local address"));
  // A fresh socket: its port is not the one the capture was told about at start. (The fake relay knows its
  // peers by address, so traffic from the new socket is not checked against it.)
  std::uint16_t old_port = 0;
  {
    std::lock_guard lock(capture->mutex);
    old_port = capture->request->capture_ports[0];
  }
  EXPECT_EQ(moved.message.find(fmt::format(":{}", old_port)), std::string::npos);
  ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
}

TEST_F(EngineFixture, ServiceStopTakesEverySessionAndStopsThemTogether) {
  make_engine();
  ok_of(request(start_request(to_addr(relay.udp_endpoint()))));
  EXPECT_EQ(run(engine->stop_all_sessions()), 1u);
  EXPECT_TRUE(engine->snapshot_sessions().empty());
  EXPECT_EQ(run(engine->stop_all_sessions()), 0u);
}

// The game is a process of the simulated divert engine; the capture is the interception layer's own.
TEST_F(EngineFixture, SimulatedGameProcessThroughTheRealCaptureAndTheRelay) {
  constexpr std::uint32_t kGame = 100;
  constexpr std::uint32_t kServerNum = 0x5DB8D822;  // 93.184.216.34
  auto sim = std::make_shared<platform::SimDivertEngine>();
  platform::SimDivertEngine::install(sim);
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("engine-capture-{}", ::getpid());
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(platform::write_divert_library_for_test(
      dir / "WinDivert.dll", {"WinDivertOpen", "WinDivertRecv", "WinDivertSend", "WinDivertShutdown", "WinDivertClose",
                              "WinDivertHelperCalcChecksums"}));
  intercept::GameCaptureOptions options;
  options.library.program_dir = dir;
  options.library.install_path = dir / "missing" / "WinDivert.dll";
  options.owner_table = [sim](std::uint8_t* b, std::uint32_t* size) { return sim->udp_table(b, size); };
  GameCaptureOp op = [options](intercept::InterceptionBackend&, std::uint32_t pid,
                               const intercept::GameServerAddress& server, std::optional<std::uint16_t> local,
                               std::shared_ptr<intercept::GameDatagramChannel> out,
                               std::span<const std::uint16_t> excluded) {
    return intercept::start_windivert_game_capture(pid, server, local, std::move(out), excluded, options);
  };
  auto backend = intercept::new_windivert_backend(1, std::chrono::milliseconds(120'000));
  engine =
      Engine::new_engine(io.get_executor(), config, std::move(backend), bridged_game_capture(io.get_executor(), op));
  state = std::make_shared<IpcServerState>();
  state->engine = engine;

  ASSERT_TRUE(sim->bind(kGame, 27015));
  auto req = start_request(to_addr(relay.udp_endpoint()));
  req.pid = kGame;
  ok_of(request(req));

  const std::string hello = "hello server";
  sim->send(kGame, 27015, kServerNum, 27016,
            ByteSpan(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  const auto data = wait_for_kind(relay, crypto::TunnelFrameKind::Data, 1);
  ASSERT_EQ(data.size(), 1u);
  // Without a fixed game server the payload leads with the server's address and port.
  ASSERT_EQ(data[0].payload.size(), intercept::kEndpointPrefix + hello.size());
  EXPECT_EQ(Bytes(data[0].payload.begin(), data[0].payload.begin() + 4), (Bytes{93, 184, 216, 34}));
  EXPECT_EQ(load_be16(data[0].payload.data() + 4), 27016);
  EXPECT_EQ(std::string(data[0].payload.begin() + 6, data[0].payload.end()), hello);
  EXPECT_EQ(data[0].path_flags & (1u << 3), 1u << 3);

  // The relay echoes it: the game receives it from the server's address.
  ASSERT_TRUE(sim->wait_delivered(1, 10'000));
  const auto in = sim->take_delivered();
  ASSERT_FALSE(in.empty());
  const auto parsed = intercept::parse_ipv4_udp(in[0].bytes, 0);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->endpoints.src_port, 27016);
  EXPECT_EQ(parsed->endpoints.dst_port, 27015);

  ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
  EXPECT_EQ(sim->counters().open_handles, 0u);
  std::filesystem::remove_all(dir);
}

// A capture whose own threads hand the game's datagrams over and send the replies: the guard keeps the handler it
// is given and records each reply with the thread it came from.
struct DirectCapture {
  struct Guard final : intercept::GameCaptureGuard {
    explicit Guard(std::shared_ptr<DirectCapture> c) : capture(std::move(c)) {}
    bool hand_directly(std::shared_ptr<intercept::GameDatagramHandler> h) override {
      std::lock_guard lock(capture->mutex);
      capture->handler = std::move(h);
      return true;
    }
    [[nodiscard]] bool injects_directly() const noexcept override { return true; }
    bool inject_reply(ByteSpan reply) override {
      std::lock_guard lock(capture->mutex);
      capture->replies.emplace_back(reply.begin(), reply.end());
      capture->reply_threads.push_back(std::this_thread::get_id());
      return true;
    }
    std::shared_ptr<DirectCapture> capture;
  };
  std::shared_ptr<intercept::GameDatagramHandler> take_handler() {
    std::lock_guard lock(mutex);
    return handler;
  }
  std::size_t reply_count() {
    std::lock_guard lock(mutex);
    return replies.size();
  }
  std::mutex mutex;
  std::shared_ptr<intercept::GameDatagramHandler> handler;
  std::shared_ptr<intercept::GameDatagramChannel> outbound, reply_channel;
  std::vector<Bytes> replies;
  std::vector<std::thread::id> reply_threads;
};

TEST_F(EngineFixture, ACaptureThatHandsAndInjectsItselfCarriesTheGameWithoutTheBridges) {
  auto direct = std::make_shared<DirectCapture>();
  GameCaptureOp op = [direct](intercept::InterceptionBackend&, std::uint32_t, const intercept::GameServerAddress&,
                              std::optional<std::uint16_t>, std::shared_ptr<intercept::GameDatagramChannel> out,
                              std::span<const std::uint16_t>) {
    direct->outbound = std::move(out);
    direct->reply_channel = std::make_shared<intercept::GameDatagramChannel>(16);
    return intercept::StartedGameCapture{std::make_unique<DirectCapture::Guard>(direct), direct->reply_channel};
  };
  auto backend = intercept::new_windivert_backend(1, std::chrono::milliseconds(120'000));
  engine =
      Engine::new_engine(io.get_executor(), config, std::move(backend), bridged_game_capture(io.get_executor(), op));
  state = std::make_shared<IpcServerState>();
  state->engine = engine;
  ok_of(request(start_request(to_addr(relay.udp_endpoint()))));
  const auto handler = direct->take_handler();
  ASSERT_NE(handler, nullptr) << "the starter hands the capture its handler";

  // Handed over on this thread, as the capture's receiving thread would: sealed and sent to the relay from here
  // (or queued for the loop while it has not lent its sockets yet, so the two may cross on the way).
  const Bytes g1 = {1, 2, 3, 4, 5, 6, 7}, g2(900, 0x5A);
  const std::multiset<Bytes> game{g1, g2};
  EXPECT_TRUE(handler->take_game_datagram(g1));
  EXPECT_TRUE(handler->take_game_datagram(g2));
  const auto data = wait_for_kind(relay, crypto::TunnelFrameKind::Data, 2);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ((std::multiset<Bytes>{data[0].payload, data[1].payload}), game);

  // The relay's echoes are injected by the loop's own thread: neither the reply channel nor the inbound one is used.
  ASSERT_TRUE(testing::eventually([&] { return direct->reply_count() == 2; }));
  {
    std::lock_guard lock(direct->mutex);
    EXPECT_EQ(std::multiset<Bytes>(direct->replies.begin(), direct->replies.end()), game);
    for (const auto& t : direct->reply_threads) EXPECT_NE(t, std::this_thread::get_id());
  }
  Bytes queued;
  EXPECT_FALSE(direct->reply_channel->try_receive(queued)) << "nothing went through the reply bridge";
  EXPECT_FALSE(direct->outbound->try_receive(queued)) << "nothing went through the outbound bridge";
  ipc::IpcResponse status = request(ipc::IpcRequest::GetStatus{});
  (void)testing::eventually([&] {
    status = request(ipc::IpcRequest::GetStatus{});
    const auto* now = std::get_if<ipc::IpcResponse::Status>(&status.kind);
    return now != nullptr && now->sessions.size() == 1 && now->sessions[0].stats.rx_packets == 2;
  });
  const auto* st = std::get_if<ipc::IpcResponse::Status>(&status.kind);
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(st->sessions.size(), 1u);
  EXPECT_EQ(st->sessions[0].stats.tx_packets, 2u);
  EXPECT_EQ(st->sessions[0].stats.rx_packets, 2u);
  EXPECT_EQ(st->sessions[0].stats.delivery_dropped, 0u);
  ok_of(request(ipc::IpcRequest::StopGameSession{kCid}));
}

TEST(GameAddrUnknown, OnlyForFlowCorrelatingBackendsWithoutACompleteAddress) {
  struct Case {
    const char* backend;
    std::optional<SocketAddress> addr;
    bool unknown;
  };
  const Case cases[] = {
      {"windivert_flow_correlator", std::nullopt, true},
      {"windivert_flow_correlator", SocketAddress::v4({0, 0, 0, 0}, 27015), true},
      {"windivert_flow_correlator", SocketAddress::v4({1, 2, 3, 4}, 0), true},
      {"windivert_flow_correlator", SocketAddress::v4({1, 2, 3, 4}, 27015), false},
      {"nft_tproxy_ipv4", std::nullopt, true},
      {"wfp_v3", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    EXPECT_EQ(compute_game_addr_unknown(c.backend, c.addr), c.unknown);
  }
  const auto fb = fallback_endpoint_for(SocketAddress::v4({203, 0, 113, 7}, 41100), std::nullopt);
  EXPECT_EQ(to_string(fb), "203.0.113.7:443");
}

}  // namespace
}  // namespace tervik::service
