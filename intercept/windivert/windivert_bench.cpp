// WinDivert datapath end to end: the simulated engine diverts a game's datagrams to the capture handle,
// hvz-datapath classifies each and hands it to its flow sink, the sink answers with a reply, hvz-inject builds
// and injects it. Reports wall time and datapath-thread CPU per packet, the added-latency quantiles from the
// datapath's own histogram, and heap allocations per packet made by the datapath threads in steady state (the
// simulated engine's own bookkeeping runs on those threads too and is left out).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "intercept/alloc_counter.hpp"
#include "intercept/datapath_run_bench.hpp"
#include "intercept/echo_sink_bench.hpp"
#include "intercept/windivert/windivert_datapath.hpp"
#include "platform/sim_divert.hpp"

namespace tervik::intercept {
namespace {

using platform::SimDivertEngine;

constexpr std::uint32_t kGamePid = 4242;

using bench::EchoFactory;

class GameRouter final : public ProcessRouter {
 public:
  ProcessClassification classify_process(std::uint32_t pid, const std::shared_ptr<RoutingDecisionSink>&) override {
    if (pid != kGamePid) return NotRouted{};
    return Routed{{}, std::make_unique<EchoFactory>()};
  }
};

std::uint64_t datapath_threads_cpu_ns() {
  return bench::threads_cpu_ns([](std::string_view name) { return name == "hvz-datapath" || name == "hvz-inject"; });
}

void run(benchmark::State& state, std::size_t burst) {
  // TERVIK_BENCH_PACKETS shortens a run (the ping-pong one takes close to a minute otherwise).
  const char* env = std::getenv("TERVIK_BENCH_PACKETS");
  const std::uint64_t kPackets = env ? std::strtoull(env, nullptr, 10) : 1'000'000;
  const std::uint64_t kWarmup = std::min<std::uint64_t>(20'000, kPackets);
  bench::name_this_thread("bench-driver");
  auto engine = std::make_shared<SimDivertEngine>();
  SimDivertEngine::install(engine);
  engine->set_keep_packets(false);
  engine->set_queue_limit(1u << 20);
  WindivertDatapathOptions options;
  options.owner_table = [e = engine](std::uint8_t* b, std::uint32_t* size) { return e->udp_table(b, size); };
  CaptureConfig config;
  auto started = start_windivert_datapath(CorrelatorContext{std::make_shared<GameRouter>(), 1}, config, options);
  if (!started) {
    state.SkipWithError(started.error().message().c_str());
    return;
  }
  auto& dp = *started;
  while (dp->stats()->counters.network_handles.load() == 0) std::this_thread::yield();
  // The game binds after the capture is armed, so its flows are tunnelled.
  for (std::uint16_t p = 0; p < 8; ++p) engine->bind(kGamePid, static_cast<std::uint16_t>(50000 + p));

  const Bytes payload(100, 0x5a);  // a typical game datagram
  std::uint64_t sent = 0;
  // Replies that found the reply queue full are lost by design (and counted); the run waits for the rest.
  auto answered = [&] {
    std::uint64_t full = 0;
    std::lock_guard lock(dp->stats()->stats_mutex);
    for (const auto& [pid, g] : dp->stats()->stats) full += g->counters.reply_queue_full.load();
    return engine->delivered_total() + full;
  };
  auto send_n = [&](std::uint64_t n) {
    for (std::uint64_t i = 0; i < n;) {
      const std::uint64_t chunk = std::min<std::uint64_t>(burst, n - i);
      for (std::uint64_t k = 0; k < chunk; ++k) {
        const auto port = static_cast<std::uint16_t>(50000 + ((sent + k) & 7));  // eight flows
        engine->send(kGamePid, port, 0x5DB8D822, 27015, payload);                // a public server address
      }
      sent += chunk;
      i += chunk;
      if (burst < 256) {
        while (answered() < sent) std::this_thread::yield();  // one burst in flight at a time
      } else {
        while (answered() + 1024 < sent) std::this_thread::yield();
      }
    }
    while (answered() < sent) std::this_thread::yield();
  };

  send_n(kWarmup);  // flows opened, buffers at size
  bench::reset_histograms(*dp->stats());
  const std::uint64_t dp_allocs_before = bench::allocations_on_datapath_threads();
  const std::uint64_t cpu_before = datapath_threads_cpu_ns();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) send_n(kPackets);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  const std::uint64_t cpu_after = datapath_threads_cpu_ns();
  const std::uint64_t dp_allocs = bench::allocations_on_datapath_threads() - dp_allocs_before;

  const auto capture = fill_capture_stats(*dp->stats(), MonoClock::now());
  bench::report_run(state, capture, elapsed, cpu_after - cpu_before, kPackets);
  const double n = static_cast<double>(kPackets);
  state.counters["avg_batch"] = capture.avg_batch;
  state.counters["dp_allocs_per_pkt"] = static_cast<double>(dp_allocs) / n;
  state.counters["dp_allocs_total"] = static_cast<double>(dp_allocs);
  state.counters["replies"] = static_cast<double>(engine->delivered_total());
  state.counters["reply_queue_full"] = static_cast<double>(answered() - engine->delivered_total());
  dp->stop();
  if (burst == 1) bench::report_against_eventfd(state, static_cast<double>(cpu_after - cpu_before) / n, kPackets);
}

void BM_WindivertDatapathSaturated(benchmark::State& state) {
  run(state, 256);
}
void BM_WindivertDatapathBurst32(benchmark::State& state) {
  run(state, 32);
}
void BM_WindivertDatapathPingPong(benchmark::State& state) {
  run(state, 1);
}

BENCHMARK(BM_WindivertDatapathSaturated)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindivertDatapathBurst32)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindivertDatapathPingPong)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tervik::intercept
