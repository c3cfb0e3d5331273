// Per-datagram cost through a manual session: a game datagram handed to the session's sender as the capture's
// bridge thread hands it, sealed and sent on the loopback UDP socket, opened and echoed by the fake relay, opened by
// the session and handed to the injection channel. Beside it the bare sealing and opening of one frame, and, side by
// side in one run, one datagram at a time through the session against a plain UDP echo on the same loopback, with the
// allocations the session's thread made per datagram.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>
#include <vector>

#include "common/hex.hpp"
#include "common/log.hpp"
#include "crypto/keypair.hpp"
#include "crypto/tunnel_crypto.hpp"
#include "engine/engine.hpp"
#include "intercept/alloc_counter.hpp"
#include "intercept/interception_backend.hpp"
#include "testing/fake_relay.hpp"
#include "testing/fake_relay_session.hpp"

namespace tervik::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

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
    thread = std::thread([this] {
      intercept::bench::name_this_thread("hvz-session");  // its allocations are counted apart
      io.run();
    });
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
      sender = req.sender;
      inbound = req.inbound;
      return std::make_unique<NoCapture>();
    };
    engine = Engine::new_engine(io.get_executor(), std::move(config),
                                intercept::new_windivert_backend(1, std::chrono::milliseconds(120'000)), capture);
    auto p = testing::session_params_for(relay, psk, "bench", 7, 77);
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

  Secret<32> relay_private = Secret<32>::random();
  Secret<32> psk = Secret<32>::random();
  testing::FakeRelay relay;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<SessionSender> sender;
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
      while (!rig.sender->send(datagram)) std::this_thread::yield();
    }
    std::size_t got = 0;
    const auto give_up = std::chrono::steady_clock::now() + 200ms;  // a datagram lost on loopback
    while (got < batch && std::chrono::steady_clock::now() < give_up) {
      if (!rig.inbound->try_receive([&](boost::system::error_code ec, PooledDatagram) { got += !ec; }))
        std::this_thread::yield();
    }
    lost += batch - got;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_SessionRoundTrip)->Arg(64)->Arg(1200)->UseRealTime();

// A plain UDP echo on loopback: a thread that sends each datagram back to its sender, and a client socket that
// asks it. The client waits for the answer the way the session benchmark waits for the injection channel.
class UdpEcho {
 public:
  UdpEcho() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    server_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    client_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ok_ = server_ >= 0 && client_ >= 0 && ::bind(server_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::getsockname(server_, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
          ::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~UdpEcho() {
    stop_.store(true);
    if (thread_.joinable()) {
      (void)!::send(client_, "", 0, 0);  // wakes the server to see the stop
      thread_.join();
    }
    if (server_ >= 0) ::close(server_);
    if (client_ >= 0) ::close(client_);
  }
  [[nodiscard]] bool ok() const noexcept { return ok_; }

  /// One datagram there and back; false when it was lost (given up after 200 ms).
  bool round_trip(const Bytes& datagram, Bytes& reply) {
    if (::send(client_, datagram.data(), datagram.size(), 0) < 0) return false;
    const auto give_up = std::chrono::steady_clock::now() + 200ms;
    while (::recv(client_, reply.data(), reply.size(), MSG_DONTWAIT) < 0) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  void serve() {
    std::array<std::uint8_t, 2048> buf{};
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(server_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (stop_.load()) return;
      if (n < 0) continue;
      (void)!::sendto(server_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int server_ = -1, client_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Times a thread of this process went to sleep and was woken (voluntary context switches of all threads). The
// waiting benchmark thread only yields, which is not counted, so per round trip this is the number of thread
// wake-ups the round trip cost.
std::uint64_t thread_wakeups() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<std::uint64_t>(ru.ru_nvcsw);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// One datagram at a time, in alternating rounds of one run: through the session and the echoing relay, through
// the plain UDP echo, and the session's own frame work (a seal and an open on each side, so two of each per
// round trip). Medians of the round trips; the bound is 2 × UDP echo + frame work, and ratio_to_bound <= 1 meets it.
// Beside them the thread wake-ups per round trip on each side. The second argument spaces the round trips by that
// many microseconds, as a game's ticks do: back to back, a thread that has just handed a reply on is often still
// awake when the next datagram comes, which a game's traffic does not do for it.
void BM_SideBySide_SessionVsUdpEcho(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  SessionRig rig;
  UdpEcho echo;
  if (!rig.ok || !echo.ok()) {
    state.SkipWithError("session or echo did not start");
    return;
  }
  const Bytes datagram(static_cast<std::size_t>(state.range(0)), 0x42);
  const auto gap = std::chrono::microseconds(state.range(1));
  // Waits without sleeping, so that the gap adds no wake-up of this thread to either side's count.
  auto pause = [&] {
    if (gap.count() == 0) return;
    const auto until = Clock::now() + gap;
    while (Clock::now() < until) std::this_thread::yield();
  };
  Bytes reply(datagram.size() + 64);
  const auto keys = random_keys();
  auto tx = crypto::TunnelCryptoState::for_initiator(1, keys);
  auto rx = crypto::TunnelCryptoState::for_responder(1, keys);
  Bytes sealed(datagram.size() + crypto::wire::kOverhead);
  constexpr int kRound = 32;
  std::vector<double> session_us, udp_us, frame_work_us;
  std::uint64_t lost = 0;
  std::uint64_t session_datagrams = 0, udp_datagrams = 0;
  std::uint64_t session_wakeups = 0, udp_wakeups = 0;
  const std::uint64_t session_allocs_before = intercept::bench::allocations_on_datapath_threads();
  auto us_since = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    std::uint64_t wakeups_before = thread_wakeups();
    for (int i = 0; i < kRound; ++i) {
      pause();
      const auto t0 = Clock::now();
      while (!rig.sender->send(datagram)) std::this_thread::yield();
      bool got = false;
      const auto give_up = t0 + 200ms;
      while (!got && Clock::now() < give_up) {
        if (!rig.inbound->try_receive([&](boost::system::error_code ec, PooledDatagram) { got = !ec; }))
          std::this_thread::yield();
      }
      if (got) {
        ++session_datagrams;
        session_us.push_back(us_since(t0));
      } else {
        ++lost;
      }
    }
    session_wakeups += thread_wakeups() - wakeups_before;
    wakeups_before = thread_wakeups();
    for (int i = 0; i < kRound; ++i) {
      pause();
      const auto t0 = Clock::now();
      if (echo.round_trip(datagram, reply)) {
        ++udp_datagrams;
        udp_us.push_back(us_since(t0));
      } else {
        ++lost;
      }
    }
    udp_wakeups += thread_wakeups() - wakeups_before;
    const auto t0 = Clock::now();
    for (int i = 0; i < kRound; ++i) {
      auto n = crypto::seal_frame_into(tx, {}, datagram, sealed);
      auto opened = crypto::open_frame_in_place(rx, MutableByteSpan(sealed.data(), *n));
      benchmark::DoNotOptimize(opened);
    }
    frame_work_us.push_back(2.0 * us_since(t0) / kRound);
  }
  const double session = median(session_us), udp = median(udp_us), work = median(frame_work_us);
  state.counters["session_rtt_us"] = session;
  state.counters["udp_echo_rtt_us"] = udp;
  state.counters["frame_work_us"] = work;
  state.counters["bound_us"] = 2.0 * udp + work;
  state.counters["ratio_to_bound"] = session / (2.0 * udp + work);
  // Everything the session's thread allocated, start-up done: receiving, opening, handing on, sealing, sending.
  state.counters["loop_allocs_per_datagram"] =
      session_datagrams == 0
          ? 0.0
          : static_cast<double>(intercept::bench::allocations_on_datapath_threads() - session_allocs_before) /
                static_cast<double>(session_datagrams);
  state.counters["session_wakeups_per_rtt"] =
      session_datagrams == 0 ? 0.0 : static_cast<double>(session_wakeups) / static_cast<double>(session_datagrams);
  state.counters["udp_echo_wakeups_per_rtt"] =
      udp_datagrams == 0 ? 0.0 : static_cast<double>(udp_wakeups) / static_cast<double>(udp_datagrams);
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_SideBySide_SessionVsUdpEcho)
    ->ArgNames({"bytes", "gap_us"})
    ->ArgsProduct({{64, 1200}, {0, 500}})
    ->UseRealTime();

}  // namespace
}  // namespace tervik::engine
