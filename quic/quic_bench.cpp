// Relay datagram round trips through the fake QUIC relay on loopback, beside plain UDP round trips of the same
// size, and the rate of 200-byte game datagrams one connection delivers to the relay.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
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
#include "testing/fake_quic_relay.hpp"

namespace tervik::quic {
namespace {

namespace asio = boost::asio;
using testing::FakeQuicClientKit;
using testing::FakeQuicRelay;
using testing::FakeQuicRelayOptions;
using testing::TestCa;

constexpr std::size_t kPayload = 200;

void report_percentiles(benchmark::State& state, std::vector<std::int64_t>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return static_cast<double>(ns[static_cast<std::size_t>(q * (ns.size() - 1))]) / 1000.0; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = at(1.0);
}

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

/// One iteration: a 200-byte FlowData to the relay and its echo back, received through the session's receive loop.
void BM_QuicDatagramRoundTrip(benchmark::State& state) {
  TestCa ca;
  FakeQuicRelayOptions options;
  options.record_datagrams = false;
  FakeQuicRelay relay(ca, options);
  FakeQuicClientKit kit(ca);
  auto session = admit(kit, relay);
  relay.align_clock(*session);
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 20);
  const Bytes payload(kPayload, 0x5A);
  bool failed = false;
  kit.run([&]() -> asio::awaitable<void> {
    Bytes buffer;
    std::uint32_t seq = 0;
    for (auto _ : state) {
      const MonoTime t0 = MonoClock::now();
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
      samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now() - t0).count());
    }
  }());
  if (failed) state.SkipWithError("round trip failed");
  report_percentiles(state, samples);
  session.reset();
}
BENCHMARK(BM_QuicDatagramRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

/// The same exchange over a plain UDP socket pair on loopback, echoed by a blocking thread.
void BM_UdpRoundTrip(benchmark::State& state) {
  asio::io_context io;
  asio::ip::udp::socket server(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::udp::socket client(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  client.connect(server.local_endpoint());
  std::atomic<bool> stop{false};
  const int sfd = server.native_handle();
  std::thread echo([&] {
    std::uint8_t buf[2048];
    sockaddr_storage from{};
    while (!stop.load()) {
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(sfd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      if (n == 1) break;
      (void)::sendto(sfd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  const int cfd = client.native_handle();
  std::uint8_t out[wire::kFlowDataHeader + kPayload] = {};
  std::uint8_t in[2048];
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const MonoTime t0 = MonoClock::now();
    (void)::send(cfd, out, sizeof out, 0);
    const ssize_t n = ::recv(cfd, in, sizeof in, 0);
    benchmark::DoNotOptimize(n);
    samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now() - t0).count());
  }
  stop = true;
  const std::uint8_t bye = 0;
  (void)::send(cfd, &bye, 1, 0);
  echo.join();
  report_percentiles(state, samples);
}
BENCHMARK(BM_UdpRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

/// 200-byte game datagrams sent as fast as the connection's send buffer takes them; the rate counts what the relay
/// received. A BufferFull outcome waits for room (congestion control is draining the queue).
void BM_QuicDatagramRate(benchmark::State& state) {
  TestCa ca;
  FakeQuicRelayOptions options;
  options.record_datagrams = false;
  options.echo_flows = false;
  FakeQuicRelay relay(ca, options);
  FakeQuicClientKit kit(ca);
  auto session = admit(kit, relay);
  const Bytes payload(kPayload, 0x5A);
  std::uint32_t seq = 0;
  std::uint64_t sent = 0, buffer_full = 0;
  const MonoTime start = MonoClock::now();
  for (auto _ : state) {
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
BENCHMARK(BM_QuicDatagramRate)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

}  // namespace
}  // namespace tervik::quic
