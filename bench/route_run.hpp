#pragma once
// The route command: watches the running service for a fixed time. Every interval it measures the service's
// processor use and threads and asks the service, over its socket, for one route profile and for its datapath
// statistics; at the end the run becomes the route report with its verdict (mean < 3 % and p99 < 10 % of one
// core by the exact figure).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/cpu_sampler.hpp"
#include "bench/frame.hpp"
#include "bench/ipc_connection.hpp"
#include "common/env.hpp"
#include "json/value.hpp"

namespace tervik::bench {

inline constexpr std::string_view kServiceProcessName = "tervik-svc";
/// Upper limits that keep the run's deadlines far inside 64 bits: a week, and an hour between samples.
inline constexpr std::uint64_t kMaxRouteSecs = 7 * 24 * 3600;
inline constexpr std::uint64_t kMaxIntervalMs = 3'600'000;

/// True for an executable name that is the service's: every trailing lower-case ".exe" removed, the rest
/// equal to "tervik-svc" ignoring ASCII case.
[[nodiscard]] bool is_service_process_name(std::string_view exe_name);
/// The first process of the /proc scan whose executable is the service's.
[[nodiscard]] std::optional<std::uint32_t> find_service_process();

/// What a run takes from its surroundings; tests pin the process and shorten the exchange bound.
struct RouteBenchSettings {
  const Environment* env = nullptr;  // for the default token file; the process environment when null
  std::function<std::optional<std::uint32_t>()> find_service = find_service_process;
  std::chrono::milliseconds exchange_limit = kExchangeLimit;
};

/// Everything a run collects; the report is built from it.
struct RouteRun {
  std::string profile;
  std::uint64_t secs = 0;
  std::uint64_t interval_ms = 0;
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint32_t> pid;
  bool found = false;
  std::optional<std::uint64_t> discovery_passes;  // absent without a thread table
  bool connected = false;
  std::optional<std::string> ipc_error;
  std::uint64_t failed_requests = 0;
  std::vector<double> exact_series;
  std::vector<double> ticks_series;
  std::vector<double> direct_series;
  std::map<std::uint32_t, std::vector<double>> relay_series;
  std::map<std::string, std::vector<double>> thread_series;
  std::optional<json::JsonValue> first_datapath;
  std::optional<json::JsonValue> last_datapath;
  std::vector<json::JsonValue> samples;
};

/// The diagnostic form of a reply of an unexpected kind: its UpperCamelCase name and its members as compact
/// JSON (a session token shows as [REDACTED]), e.g. Error {"code":"unknown_profile","message":"..."}.
[[nodiscard]] std::string render_unexpected_reply(const ipc::IpcResponse& reply);

/// The route report of a finished run (kind "route").
[[nodiscard]] json::JsonValue build_route_report(const RouteRun& run);

/// The command. Errors: an invalid number, "--secs must be positive and --interval-ms at least 100", a limit
/// above kMaxRouteSecs / kMaxIntervalMs.
[[nodiscard]] CommandOutcome run_route_bench(const BenchOptions& options, std::ostream& err,
                                             const RouteBenchSettings& settings = {});

}  // namespace tervik::bench
