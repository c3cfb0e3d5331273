// Relay datagram round trips through the fake QUIC relay on loopback, side by side with plain UDP round trips of
// the same size, and the rate of 200-byte game datagrams one connection delivers to the relay.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "quic/datagram_receive.hpp"
#include "quic/datagram_send.hpp"
#include "quic/quic_endpoint.hpp"
#include "quic/relay_wire.hpp"
#include "quic/session_datagram.hpp"
#include "testing/fake_quic_relay.hpp"
#include "testing/round_trip_side.hpp"

namespace tervik::quic {
namespace {

namespace asio = boost::asio;
using testing::FakeQuicClientKit;
using testing::FakeQuicRelay;
using testing::FakeQuicRelayOptions;
using testing::TestCa;

constexpr std::size_t kPayload = 200;

std::shared_ptr<RelaySession> admit(FakeQuicClientKit& kit, FakeQuicRelay& relay) {
  auto endpoint = kit.open_endpoint();
  AdmissionRequest req;
  req.relay = relay.endpoint();
  req.node_identity = relay.fingerprint();
  req.grant = "bench";
  auto s = kit.run(admit_relay_session(*endpoint, kit.config(0), req));
  if (!s) throw std::runtime_error(s.error().text);
  return *s;
}

/// A plain UDP echo on loopback: a blocking thread sends back what it receives; a one-byte datagram stops it.
class UdpEcho {
 public:
  UdpEcho()
      : server_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}),
        client_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    client_.connect(server_.local_endpoint());
    thread_ = std::thread([fd = server_.native_handle()] {
      std::uint8_t buf[2048];
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        if (n == 1) break;
        (void)::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    const std::uint8_t bye = 0;
    (void)::send(client_.native_handle(), &bye, 1, 0);
    thread_.join();
  }
  /// One datagram of the size of a 200-byte FlowData message there and back.
  void round_trip() {
    (void)::send(client_.native_handle(), out_, sizeof out_, 0);
    const ssize_t n = ::recv(client_.native_handle(), in_, sizeof in_, 0);
    benchmark::DoNotOptimize(n);
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket server_, client_;
  std::thread thread_;
  std::uint8_t out_[wire::kFlowDataHeader + kPayload] = {};
  std::uint8_t in_[2048];
};

using testing::process_cpu_ns;
using Side = testing::RoundTripSide;

/// Relay datagram round trips (a 200-byte FlowData to the fake relay and its echo, received through the session's
/// receive loop) against plain UDP round trips of the same size on the same loopback, in alternating blocks so
/// that both sides see the same machine load. Prints both sides and their ratios; CPU is the whole process's.
void BM_QuicAgainstUdpRoundTrip(benchmark::State& state) {
  TestCa ca;
  FakeQuicRelayOptions options;
  options.record_datagrams = false;
  FakeQuicRelay relay(ca, options);
  FakeQuicClientKit kit(ca);
  auto session = admit(kit, relay);
  relay.align_clock(*session);
  UdpEcho udp;
  constexpr int kBlock = 500;
  Side quic_side, udp_side;
  quic_side.ns.reserve(1 << 20);
  udp_side.ns.reserve(1 << 20);
  const Bytes payload(kPayload, 0x5A);
  bool failed = false;
  kit.run([&]() -> asio::awaitable<void> {
    Bytes buffer;
    std::uint32_t seq = 0;
    int in_block = 0;
    bool on_quic = true;
    std::int64_t block_cpu = process_cpu_ns();
    for (auto _ : state) {
      const MonoTime t0 = MonoClock::now();
      if (on_quic) {
        auto sent = send_game_datagram(*session, 1, ++seq, payload, t0, t0);
        if (!sent || *sent != SendOutcome::Sent) {
          failed = true;
          break;
        }
        auto got = co_await receive_session_datagram(*session, buffer);
        if (!got) {
          failed = true;
          break;
        }
      } else {
        udp.round_trip();
      }
      Side& side = on_quic ? quic_side : udp_side;
      side.ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now() - t0).count());
      if (++in_block == kBlock) {
        const std::int64_t cpu = process_cpu_ns();
        side.cpu_ns += cpu - block_cpu;
        block_cpu = cpu;
        in_block = 0;
        on_quic = !on_quic;
      }
    }
    // The last, partial block is counted in time but not in CPU: drop it from both.
    Side& last = on_quic ? quic_side : udp_side;
    last.ns.resize(last.ns.size() - static_cast<std::size_t>(in_block));
  }());
  if (failed) state.SkipWithError("round trip failed");
  session.reset();
  if (quic_side.ns.empty() || udp_side.ns.empty()) return;
  const double quic_p50 = quic_side.p(0.50), udp_p50 = udp_side.p(0.50);
  state.counters["quic_p50_us"] = quic_p50;
  state.counters["quic_p99_us"] = quic_side.p(0.99);
  state.counters["udp_p50_us"] = udp_p50;
  state.counters["udp_p99_us"] = udp_side.p(0.99);
  state.counters["p50_ratio"] = quic_p50 / udp_p50;
  state.counters["quic_cpu_us"] = quic_side.cpu_us();
  state.counters["udp_cpu_us"] = udp_side.cpu_us();
  state.counters["cpu_ratio"] = quic_side.cpu_us() / udp_side.cpu_us();
}
BENCHMARK(BM_QuicAgainstUdpRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(6.0)->UseRealTime();

/// 200-byte game datagrams sent as fast as the connection's send buffer takes them; the rate counts what the relay
/// received. The argument is the producer's batch: 1 sends each datagram on its own, 32 hands the connection batches
/// of the capture path's shape. A full send buffer waits for room (congestion control is draining the queue).
void BM_QuicDatagramRate(benchmark::State& state) {
  TestCa ca;
  FakeQuicRelayOptions options;
  options.record_datagrams = false;
  options.echo_flows = false;
  FakeQuicRelay relay(ca, options);
  FakeQuicClientKit kit(ca);
  auto session = admit(kit, relay);
  const auto batch = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kFrame = wire::kFlowDataHeader + kPayload;
  const Bytes payload(kPayload, 0x5A);
  std::vector<std::uint8_t> frames(batch * kFrame);
  std::vector<ByteSpan> spans(batch);
  std::uint32_t seq = 0;
  std::uint64_t sent = 0, buffer_full = 0;
  const MonoTime start = MonoClock::now();
  for (auto _ : state) {
    if (batch == 1) {
      for (;;) {
        const MonoTime now = MonoClock::now();
        auto r = send_game_datagram(*session, 1, ++seq, payload, now, now);
        if (!r) {
          state.SkipWithError(r.error().text.c_str());
          break;
        }
        if (*r == SendOutcome::Sent) break;
        ++buffer_full;
        std::this_thread::yield();
      }
      ++sent;
      continue;
    }
    const std::uint64_t clock = session_clock_ms(*session, MonoClock::now());
    for (std::size_t i = 0; i < batch; ++i) {
      const std::span<std::uint8_t> out(frames.data() + i * kFrame, kFrame);
      const auto n = write_game_datagram_frame(out, clock, 1, ++seq, payload);
      spans[i] = ByteSpan(out.data(), n.value_or(0));
    }
    while (session->connection->datagram_send_buffer_space() < batch * kFrame) {
      ++buffer_full;
      std::this_thread::yield();
    }
    auto r = session->connection->send_datagrams(spans);
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      break;
    }
    sent += r->queued;
  }
  // The rate is what reached the relay: the clock stops at the last arrival (when the count stops growing).
  std::size_t received = relay.datagram_count();
  MonoTime last_arrival = MonoClock::now();
  while (received < sent) {
    (void)relay.wait_for_datagrams(received + 1, std::chrono::milliseconds(200));
    const std::size_t now_count = relay.datagram_count();
    if (now_count == received) break;
    received = now_count;
    last_arrival = MonoClock::now();
  }
  const double seconds = std::chrono::duration<double>(last_arrival - start).count();
  state.counters["delivered_per_s"] = static_cast<double>(received) / seconds;
  state.counters["delivered_fraction"] = sent ? static_cast<double>(received) / static_cast<double>(sent) : 0.0;
  state.counters["buffer_full_waits"] = static_cast<double>(buffer_full);
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * kPayload));
  session.reset();
}
BENCHMARK(BM_QuicDatagramRate)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

}  // namespace
}  // namespace tervik::quic
