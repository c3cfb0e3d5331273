// Callout-driver datapath end to end: the simulated driver diverts a game's datagrams into the shared ring,
// the datapath hands each to its flow sink, the sink answers with a reply, the inject thread injects it back.
// Reports wall time and datapath-thread CPU per packet, the added-latency quantiles from the datapath's own
// histogram, and heap allocations per packet in steady state (global operator new is counted, alloc_counter_bench.cpp).
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "intercept/alloc_counter.hpp"
#include "intercept/callout/wfp_datapath.hpp"
#include "intercept/datapath_run_bench.hpp"
#include "intercept/echo_sink_bench.hpp"
#include "platform/sim_wfp_driver.hpp"

namespace tervik::intercept {
namespace {

using platform::SimWfpDriver;

/// Takes every datagram and answers it at once, as a relay round trip of zero length would.
using bench::EchoFactory;

/// Attaches exactly the bench's own process.
class SelfRouter final : public ProcessRouter {
 public:
  explicit SelfRouter(std::uint32_t self) : self_(self) {}
  ProcessClassification classify_process(std::uint32_t pid, const std::shared_ptr<RoutingDecisionSink>&) override {
    if (pid != self_) return NotRouted{};
    return Routed{{}, std::make_unique<EchoFactory>()};
  }

 private:
  std::uint32_t self_;
};

/// CPU time of the datapath's threads (found by their OS names), in nanoseconds.
std::uint64_t datapath_threads_cpu_ns() {
  return bench::threads_cpu_ns([](std::string_view name) { return name.starts_with("hvz-wfp-"); });
}

void run(benchmark::State& state, std::size_t burst, std::uint64_t default_packets) {
  // TERVIK_BENCH_PACKETS shortens a run while trying things out.
  const char* env = std::getenv("TERVIK_BENCH_PACKETS");
  const std::uint64_t kPackets = env ? std::strtoull(env, nullptr, 10) : default_packets;
  const std::uint64_t kWarmup = std::min<std::uint64_t>(20'000, kPackets);
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::string path = "\\\\.\\TervikWfpV3-bench-" + std::to_string(burst);
  auto driver = SimWfpDriver::create(SimWfpDriver::Options{.keep_datagrams = false});
  auto reg = platform::register_device(path, driver);
  WfpDatapathOptions options;
  options.device_path = path;
  options.enum_process_ids = [self](std::vector<std::uint32_t>& ids) {
    ids.assign(1, self);
    return std::error_code{};
  };
  CaptureConfig config;
  config.excluded_ports.clear();
  config.callout_option = 1;
  auto dp = start_wfp_datapath(std::make_shared<SelfRouter>(self), self, config, options);
  if (!dp) {
    state.SkipWithError(dp.error().message().c_str());
    return;
  }
  while (!driver->ring_mapped()) std::this_thread::yield();

  SimWfpDriver::Datagram d;
  d.pid = self;
  d.if_index = 7;
  d.src_addr = {10, 0, 0, 2};
  d.dst_addr = {203, 0, 113, 9};
  d.dst_port = 27015;
  d.payload = Bytes(100, 0x5a);  // a typical game datagram
  std::uint64_t sent = 0;
  // A burst is sent, then the sender waits until at most `window` packets are still without their reply: the
  // saturated run keeps 2048 in flight (ring plus reply queue, below the queue's 4096 so no reply is dropped),
  // the paced runs wait for every reply of a burst before the next.
  const bool saturated = burst >= 256;
  const std::uint64_t window = saturated ? 2048 : 0;
  // The saturated run fills the ring the way a busy driver does, many datagrams per pass and one event for
  // them, so the sender outpaces the datapath and the datapath's own cost per packet is what is measured (one
  // send per datagram is slower than the datapath, which would then sleep and wake for every packet).
  std::vector<SimWfpDriver::Datagram> eight_flows(64, d);
  for (std::size_t k = 0; k < eight_flows.size(); ++k) {
    eight_flows[k].src_port = static_cast<std::uint16_t>(50000 + (k & 7));
  }
  auto send_n = [&](std::uint64_t n) {
    for (std::uint64_t i = 0; i < n;) {
      const std::uint64_t chunk = std::min<std::uint64_t>(burst, n - i);
      if (saturated) {
        for (std::uint64_t k = 0; k < chunk;) {
          const std::size_t want = std::min<std::uint64_t>(eight_flows.size(), chunk - k);
          const std::size_t in = driver->send_burst_from_process(std::span(eight_flows).first(want));
          if (in == 0) std::this_thread::yield();
          k += in;
        }
      } else {
        for (std::uint64_t k = 0; k < chunk; ++k) {
          d.src_port = static_cast<std::uint16_t>(50000 + ((sent + k) & 7));  // eight flows
          while (driver->send_from_process(d) != SimWfpDriver::SendVerdict::Diverted) std::this_thread::yield();
        }
      }
      sent += chunk;
      i += chunk;
      while (driver->delivered_count() + window < sent) std::this_thread::yield();
    }
    while (driver->delivered_count() < sent) std::this_thread::yield();
  };

  send_n(kWarmup);  // flows opened, buffers at size
  bench::reset_histograms(*dp->shared());
  const std::uint64_t cpu_before = datapath_threads_cpu_ns();  // reads /proc: allocates, so outside the count
  const std::uint64_t allocs_before = bench::allocations_total();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    send_n(kPackets);
  }
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  const std::uint64_t allocs = bench::allocations_total() - allocs_before;
  const std::uint64_t cpu_after = datapath_threads_cpu_ns();

  const auto capture = fill_capture_stats(*dp->shared(), MonoClock::now());
  bench::report_run(state, capture, elapsed, cpu_after - cpu_before, kPackets);
  const double n = static_cast<double>(kPackets);
  state.counters["allocs_per_pkt"] = static_cast<double>(allocs) / n;
  state.counters["allocs_total"] = static_cast<double>(allocs);
  state.counters["replies"] = static_cast<double>(driver->delivered_count());
  if (const auto game = snapshot_game_stats(*dp->shared(), self, MonoClock::now())) {
    state.counters["reply_queue_full"] = static_cast<double>(game->reply_queue_full);
  }
  dp->stop();
  if (burst == 1) bench::report_against_eventfd(state, static_cast<double>(cpu_after - cpu_before) / n, kPackets);
}

// One million packets back to back (the ring kept full): throughput and cost per packet.
void BM_CalloutDatapathSaturated(benchmark::State& state) {
  run(state, 256, 1'000'000);
}
// Paced runs: one burst in flight at a time, so the latency is the datapath's own, not queueing in the ring.
// Each burst waits on thread wake-ups, so these runs are shorter.
void BM_CalloutDatapathBurst32(benchmark::State& state) {
  run(state, 32, 100'000);
}
void BM_CalloutDatapathPingPong(benchmark::State& state) {
  run(state, 1, 20'000);
}

BENCHMARK(BM_CalloutDatapathSaturated)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalloutDatapathBurst32)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalloutDatapathPingPong)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tervik::intercept
