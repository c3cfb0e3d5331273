// route_flow_packet per datagram for bound flows on 8 datapath threads: the fast path over the sink's cached
// route, against a send buffer that is full (every send comes back at once as congested) or has room. Reports the
// per-call p50 and p99 and the heap allocations per call.
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "supervision/session_router.hpp"
#include "testing/alloc_count.hpp"

namespace tervik::supervision {
namespace {

/// A relay connection that takes datagrams without a network: thread-safe, counting, with a settable send buffer.
class BenchConnection final : public quic::QuicConnection {
 public:
  void set_space(std::size_t space) { space_.store(space, std::memory_order_relaxed); }
  std::optional<quic::HandshakeData> handshake_data() const override { return std::nullopt; }
  std::expected<Bytes, quic::QuicError> peer_leaf_certificate() const override {
    return std::unexpected(quic::QuicError::of(quic::QuicErrorKind::MissingIdentity));
  }
  std::optional<std::size_t> max_datagram_size() const override { return 1452; }
  std::size_t datagram_send_buffer_space() const override { return space_.load(std::memory_order_relaxed); }
  std::expected<void, quic::QuicError> send_datagram(ByteSpan) override {
    sent_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  boost::asio::awaitable<std::expected<void, quic::QuicError>> receive_datagram(Bytes&) override {
    co_return std::unexpected(quic::QuicError::of("no receive in the benchmark"));
  }
  std::uint64_t received_udp_datagrams() const override { return 0; }
  std::chrono::nanoseconds since_last_received() const override { return {}; }
  std::chrono::nanoseconds rtt() const override { return std::chrono::milliseconds(20); }
  boost::asio::awaitable<std::expected<std::shared_ptr<quic::QuicStream>, quic::QuicError>> open_bi() override {
    co_return std::unexpected(quic::QuicError::of("no streams in the benchmark"));
  }
  std::optional<quic::QuicError> close_reason() const override { return std::nullopt; }
  void close(std::uint64_t, std::string_view) override {}

 private:
  std::atomic<std::size_t> space_{std::size_t{1} << 30};
  std::atomic<std::uint64_t> sent_{0};
};

struct Setup {
  std::shared_ptr<SessionRouter> router;
  std::shared_ptr<intercept::ReplyChannel> channel = std::make_shared<intercept::ReplyChannel>(4096);
  std::vector<std::shared_ptr<BenchConnection>> connections;
  std::atomic<int> bound{0};
  std::atomic<int> runs{0};
};

// One router per (space, duplicate) case, made once and shared by the benchmark's threads.
Setup& setup_for(bool full, bool duplicate) {
  static std::mutex mu;
  static std::array<std::unique_ptr<Setup>, 4> setups;
  std::lock_guard lock(mu);
  auto& s = setups[(full ? 1 : 0) + (duplicate ? 2 : 0)];
  if (!s) {
    s = std::make_unique<Setup>();
    RouterSetup rs;
    rs.dual_route = duplicate ? domain::DualRouteMode::Always : domain::DualRouteMode::Off;
    s->router = std::make_shared<SessionRouter>(std::move(rs));
    auto link = [&](std::uint8_t role) {
      auto conn = std::make_shared<BenchConnection>();
      s->connections.push_back(conn);
      return std::make_shared<RelayLink>(MonoClock::now(), conn, quic::RelaySessionReply{0, 256, 0, 2}, 1'000'000, 1452,
                                         role);
    };
    s->router->install_primary_slot(1, 100, {}, link(kRolePrimary));
    if (duplicate) s->router->install_secondary_slot(2, 100, {}, link(kRoleSecondary));
  }
  return *s;
}

// All of a run's threads meet here; the last to arrive runs `last` before any of them goes on.
template <class F>
void meet(Setup& s, int threads, F last) {
  const int generation = s.runs.load();
  if (s.bound.fetch_add(1) + 1 == threads) {
    last();
    s.bound.store(0);
    s.runs.fetch_add(1);
    return;
  }
  while (s.runs.load() == generation) {
  }
}

void BM_RouteBoundFlow(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  const bool duplicate = state.range(1) != 0;
  Setup& s = setup_for(full, duplicate);
  meet(s, state.threads(), [&] {
    for (auto& c : s.connections) c->set_space(std::size_t{1} << 30);
  });
  intercept::FlowKey key{1,
                         {192, 168, 1, 2},
                         static_cast<std::uint16_t>(40000 + state.thread_index()),
                         {203, 0, 113, static_cast<std::uint8_t>(state.thread_index())},
                         27015};
  auto sink = s.router->open_flow_sink(
      key,
      intercept::ReplyPath(s.channel, std::make_shared<intercept::FlowContext>(
                                          std::make_shared<intercept::GameCounters>(), key, 0, false)),
      nullptr);
  const Bytes datagram(120, 0x42);
  // Bind the flow and let the relay answer, so every timed datagram takes the cached route of a bound flow.
  (void)sink->route_flow_packet(datagram);
  s.router->on_path_message(1, quic::FlowData{sink->flow_id(), 0, ByteSpan()}, MonoClock::now());
  (void)sink->route_flow_packet(datagram);
  // Every flow is bound and known to its paths before the buffer fills: the full case measures a relay that
  // stopped taking datagrams, not flows that were never announced.
  meet(s, state.threads(), [&] {
    for (auto& c : s.connections) c->set_space(full ? 0 : std::size_t{1} << 30);
  });

  constexpr std::size_t kSamples = std::size_t{1} << 20;
  std::vector<std::uint32_t> ns(kSamples);
  std::size_t n = 0;
  const std::uint64_t allocations_before = testing::allocations_on_this_thread();
  std::uint64_t taken = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    taken += sink->route_flow_packet(datagram) ? 1 : 0;
    const auto t1 = std::chrono::steady_clock::now();
    ns[n++ & (kSamples - 1)] = static_cast<std::uint32_t>(std::chrono::nanoseconds(t1 - t0).count());
  }
  const std::uint64_t allocations = testing::allocations_on_this_thread() - allocations_before;
  benchmark::DoNotOptimize(taken);
  const std::size_t kept = std::min(n, kSamples);
  std::sort(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(kept));
  auto pct = [&](std::size_t p) { return kept ? ns[(kept * p + 99) / 100 - 1] : 0u; };
  state.counters["p50_ns"] = benchmark::Counter(pct(50), benchmark::Counter::kAvgThreads);
  state.counters["p99_ns"] = benchmark::Counter(pct(99), benchmark::Counter::kAvgThreads);
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(std::max<std::size_t>(n, 1)),
                         benchmark::Counter::kAvgThreads);
  state.counters["sent_fraction"] = benchmark::Counter(
      static_cast<double>(taken) / static_cast<double>(std::max<std::size_t>(n, 1)), benchmark::Counter::kAvgThreads);
  sink.reset();
}

BENCHMARK(BM_RouteBoundFlow)
    ->ArgNames({"full", "dup"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace
}  // namespace tervik::supervision
