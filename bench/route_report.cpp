#include <fmt/format.h>

#include "bench/cpu_sampler.hpp"
#include "bench/report.hpp"
#include "bench/route_run.hpp"
#include "common/clock.hpp"

namespace tervik::bench {

namespace {

constexpr std::string_view kVerdictNote =
    "D12 with the game open: mean < 3 % and p99 < 10 % of one core (exact figure)";
constexpr std::string_view kRouteNote = "values as published by tervik-svc diagnostics (probe method in each sample)";

// true/false against the limit for a number of the summary; null when the summary has no such number.
json::JsonValue below(const json::JsonValue& summary, std::string_view key, double limit) {
  const json::JsonValue* v = summary.find(key);
  if (v == nullptr || !v->is_number()) return json::JsonValue::null();
  return boolean(v->number_as_double() < limit);
}

// The sum of a whole, non-negative counter over the array's objects; anything else adds nothing.
std::uint64_t counter_sum(const std::optional<json::JsonValue>& array, std::string_view key) {
  std::uint64_t sum = 0;
  if (!array || array->kind() != json::JsonKind::Array) return 0;
  for (const auto& e : array->items()) {
    if (e.kind() != json::JsonKind::Object) continue;
    const json::JsonValue* v = e.find(key);
    if (v == nullptr) continue;
    std::uint64_t n = 0;
    if (v->kind() == json::JsonKind::Unsigned) {
      n = v->as_unsigned();
    } else if (v->kind() == json::JsonKind::Float && v->as_float() >= 0 && v->as_float() < 18446744073709551616.0 &&
               v->as_float() == static_cast<double>(static_cast<std::uint64_t>(v->as_float()))) {
      n = static_cast<std::uint64_t>(v->as_float());
    } else {
      continue;
    }
    sum = n > UINT64_MAX - sum ? UINT64_MAX : sum + n;
  }
  return sum;
}

std::uint64_t delta(const RouteRun& run, std::string_view key) {
  const std::uint64_t first = counter_sum(run.first_datapath, key);
  const std::uint64_t last = counter_sum(run.last_datapath, key);
  return last > first ? last - first : 0;
}

}  // namespace

json::JsonValue build_route_report(const RouteRun& run) {
  json::JsonValue params = object();
  put(params, "profile", text(run.profile));
  put(params, "secs", number(run.secs));
  put(params, "interval_ms", number(run.interval_ms));
  json::JsonValue report = build_report_header("route", run.started_at_ms, std::move(params));

  json::JsonValue method = object();
  put(method, "exact", text(kExactCpuLabel));
  put(method, "tsc_hz", number(std::round(tsc_rate())));
  put(method, "ticks", text(kTicksCpuLabel));
  json::JsonValue cpu = summarize_samples(run.exact_series);
  json::JsonValue verdict = object();
  put(verdict, "note", text(kVerdictNote));
  put(verdict, "mean_lt_3pct", below(cpu, "mean", 3.0));
  put(verdict, "p99_lt_10pct", below(cpu, "p99", 10.0));
  json::JsonValue threads = object();
  for (const auto& [name, series] : run.thread_series) put(threads, name, summarize_samples(series));

  json::JsonValue svc = object();
  put(svc, "pid", run.pid ? number(static_cast<std::uint64_t>(*run.pid)) : json::JsonValue::null());
  put(svc, "found", boolean(run.found));
  put(svc, "cpu_method", std::move(method));
  put(svc, "cpu_pct_of_core", std::move(cpu));
  put(svc, "cpu_ticks_pct_of_core", summarize_samples(run.ticks_series));
  put(svc, "thread_snapshots_after_start",
      run.discovery_passes ? number(*run.discovery_passes) : json::JsonValue::null());
  put(svc, "threads_pct_of_core", std::move(threads));
  put(svc, "verdict", std::move(verdict));
  put(report, "svc", std::move(svc));

  json::JsonValue ipc = object();
  put(ipc, "connected", boolean(run.connected));
  put(ipc, "error", run.ipc_error ? text(*run.ipc_error) : json::JsonValue::null());
  put(ipc, "failed_requests", number(run.failed_requests));
  put(report, "ipc", std::move(ipc));

  json::JsonValue relays = object();
  for (const auto& [id, series] : run.relay_series) put(relays, std::to_string(id), summarize_samples(series));
  json::JsonValue route = object();
  put(route, "note", text(kRouteNote));
  put(route, "direct_p50_ms", summarize_samples(run.direct_series));
  put(route, "relay_total_ms", std::move(relays));
  put(report, "route_summary", std::move(route));

  json::JsonValue datapath = object();
  const std::uint64_t sessions =
      run.last_datapath && run.last_datapath->kind() == json::JsonKind::Array ? run.last_datapath->items().size() : 0;
  put(datapath, "sessions_at_end", number(sessions));
  put(datapath, "packets_delta", number(delta(run, "packets")));
  put(datapath, "drops_delta", number(delta(run, "drops_total")));
  put(datapath, "last", run.last_datapath ? *run.last_datapath : json::JsonValue::null());
  put(report, "datapath_summary", std::move(datapath));

  json::JsonValue samples = json::JsonValue::array(run.samples);
  put(report, "samples", std::move(samples));
  put(report, "finished_at_ms", number(unix_ms_now()));
  return report;
}

}  // namespace tervik::bench
