#pragma once
// The datapath command: what capture costs a game. Paced 8-byte probes go to a UDP echo responder twice, once
// without capture (the baseline) and once with the service's capture code running inside this process and
// attached to this process only, so every probe crosses the datapath and is re-injected unchanged. The report
// holds both runs, the added round-trip time, the datapath's own figures and the verdicts.
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "bench/frame.hpp"
#include "intercept/datapath_backend.hpp"
#include "json/value.hpp"

namespace tervik::bench {

/// The largest probe plan: pps × secs probes, each sample kept as a double.
inline constexpr std::uint64_t kMaxProbes = 10'000'000;
inline constexpr std::chrono::milliseconds kProbeReceiveTimeout{200};
inline constexpr std::chrono::milliseconds kCaptureReadyLimit{5000};

struct ProbeRun {
  std::vector<double> samples;  // round-trip microseconds of the answered probes, in probe order
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  double cpu_pct = 0.0;       // this process's CPU over the run, per cent of one core
  double achieved_pps = 0.0;  // sent / wall seconds
};

/// sent, received, loss_pct, achieved_pps, rtt_us (summary) and process_cpu_pct_of_core.
[[nodiscard]] json::JsonValue build_probe_report(const ProbeRun& run);

struct DatapathBenchSettings {
  /// The capture backends this program has; `backend` names one or is "auto" (the first available).
  const intercept::DatapathBackends* backends = nullptr;
  std::string backend = std::string(intercept::kAutoBackend);
  /// The program started as the echo child when no --target is given: this program itself.
  std::string echo_program = "/proc/self/exe";
  std::chrono::milliseconds ready_limit = kCaptureReadyLimit;
  std::uint64_t warmup_secs = 1;
};

/// The capture backends of tervik-bench. The Linux capture joins this table when it is part of the build.
[[nodiscard]] const intercept::DatapathBackends& bench_capture_backends();
/// The backend TERVIK_DATAPATH_BACKEND names; "auto" when it is unset.
[[nodiscard]] std::string bench_backend_choice();

/// The command. Errors (the command ends, the echo child is stopped, the capture released): the option texts,
/// "spawn echo: ...", "unexpected echo output `...`", "bind: ...", "connect: ...", "send: ...", "process clock
/// unavailable", "capture start: ...", "the capture never became ready", "the benchmark socket was never captured".
[[nodiscard]] CommandOutcome run_datapath_bench(const BenchOptions& options, std::ostream& err,
                                                const DatapathBenchSettings& settings);

}  // namespace tervik::bench
