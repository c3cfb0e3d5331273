// Per-datagram cost through a manual session: a game datagram put on the capture's outbound channel, sealed
// and sent on the loopback UDP socket, opened and echoed by the fake relay, opened by the session and handed
// to the injection channel. Beside it the bare sealing and opening of one frame.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "common/hex.hpp"
#include "common/log.hpp"
#include "crypto/keypair.hpp"
#include "crypto/tunnel_crypto.hpp"
#include "engine/engine.hpp"
#include "intercept/interception_backend.hpp"
#include "testing/fake_relay.hpp"

namespace tervik::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Secret<32> random_secret() {
  Secret<32> s;
  random_bytes(s.span());
  return s;
}

crypto::TransportKeys random_keys() {
  crypto::TransportKeys k;
  random_bytes(k.initiator_to_responder.span());
  random_bytes(k.responder_to_initiator.span());
  return k;
}

void BM_SealFrame(benchmark::State& state) {
  const auto keys = random_keys();
  auto tx = crypto::TunnelCryptoState::for_initiator(1, keys);
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  Bytes out(payload.size() + crypto::wire::kOverhead);
  crypto::InnerFields inner;
  for (auto _ : state) {
    auto n = crypto::seal_frame_into(tx, inner, payload, out);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealFrame)->Arg(64)->Arg(1200);

void BM_SealAndOpenFrame(benchmark::State& state) {
  const auto keys = random_keys();
  auto tx = crypto::TunnelCryptoState::for_initiator(1, keys);
  auto rx = crypto::TunnelCryptoState::for_responder(1, keys);
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  Bytes out(payload.size() + crypto::wire::kOverhead);
  crypto::InnerFields inner;
  for (auto _ : state) {
    auto n = crypto::seal_frame_into(tx, inner, payload, out);
    auto opened = crypto::open_frame_in_place(rx, MutableByteSpan(out.data(), *n));
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealAndOpenFrame)->Arg(64)->Arg(1200);

class NoCapture final : public GameCaptureHandle {};

// One running session against the fake relay, built once per benchmark run.
struct SessionRig {
  SessionRig() : relay(relay_private, psk) {
    log::set_filter(log::Filter(log::Level::warn));
    thread = std::thread([this] { io.run(); });
    EngineConfig config{.multipath = {},
                        .handshake_timeout = 1s,
                        .handshake_attempts = 3,
                        .drain_timeout = 1s,
                        .probe_interval = 100ms,
                        .keepalive_interval = 10s,
                        .client_keypair = *crypto::generate_static_keypair()};
    auto capture =
        [this](intercept::InterceptionBackend&,
               GameCaptureRequest req) -> std::expected<std::unique_ptr<GameCaptureHandle>, intercept::InterceptError> {
      outbound = req.outbound;
      inbound = req.inbound;
      return std::make_unique<NoCapture>();
    };
    engine = Engine::new_engine(io.get_executor(), std::move(config),
                                intercept::new_windivert_backend(1, std::chrono::milliseconds(120'000)), capture);
    SessionParams p;
    p.relay = SocketAddress::v4({127, 0, 0, 1}, relay.udp_endpoint().port());
    p.relay_public_key = relay.public_key();
    p.session_psk = psk;
    p.session_token = SecretString("bench");
    p.game_name = "bench";
    p.pid = 7;
    p.connection_id = 77;
    std::promise<bool> started;
    asio::co_spawn(
        io, engine->start_session(std::move(p), std::nullopt, std::nullopt),
        [&](std::exception_ptr e, std::expected<void, EngineError> r) { started.set_value(!e && r.has_value()); });
    ok = started.get_future().get();
  }
  ~SessionRig() {
    std::promise<void> stopped;
    asio::co_spawn(io, engine->stop_all_sessions(), [&](std::exception_ptr, std::size_t) { stopped.set_value(); });
    stopped.get_future().wait();
    engine.reset();
    work.reset();
    io.stop();
    thread.join();
  }

  Secret<32> relay_private = random_secret();
  Secret<32> psk = random_secret();
  testing::FakeRelay relay;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<DatagramChannel> outbound;
  std::shared_ptr<DatagramChannel> inbound;
  bool ok = false;
};

// Round trip of a batch of game datagrams through the session and the echoing relay.
void BM_SessionRoundTrip(benchmark::State& state) {
  SessionRig rig;
  if (!rig.ok) {
    state.SkipWithError("session did not start");
    return;
  }
  const std::size_t batch = 32;
  const Bytes datagram(static_cast<std::size_t>(state.range(0)), 0x42);
  std::uint64_t lost = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch; ++i) {
      while (!rig.outbound->try_send(boost::system::error_code{}, Bytes(datagram))) std::this_thread::yield();
    }
    std::size_t got = 0;
    const auto give_up = std::chrono::steady_clock::now() + 200ms;  // a datagram lost on loopback
    while (got < batch && std::chrono::steady_clock::now() < give_up) {
      if (!rig.inbound->try_receive([&](boost::system::error_code ec, Bytes) { got += !ec; }))
        std::this_thread::yield();
    }
    lost += batch - got;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_SessionRoundTrip)->Arg(64)->Arg(1200)->UseRealTime();

}  // namespace
}  // namespace tervik::engine
