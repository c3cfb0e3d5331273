#include "bench/route_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include <fmt/format.h>

#include "bench/converters.hpp"
#include "bench/report.hpp"
#include "common/clock.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/process_list.hpp"

namespace tervik::bench {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view kReplyNames[] = {"Ok",
                                            "Status",
                                            "RouteProfile",
                                            "RouteProfiles",
                                            "RouteCapabilities",
                                            "DatapathStats",
                                            "Pong",
                                            "PhysicalInterfacesStatus",
                                            "KillSwitchTriggered",
                                            "SecurityEvents",
                                            "Error"};
static_assert(std::size(kReplyNames) == std::variant_size_v<ipc::IpcResponse::Kind>);

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

json::JsonValue thread_figures(const std::optional<std::map<std::string, double>>& pct) {
  json::JsonValue out = object();
  if (!pct) return out;
  for (const auto& [name, value] : *pct) {
    if (value >= 0.05) put(out, name, number(round_to(value, 3)));
  }
  return out;
}

json::JsonValue optional_pct(const std::optional<double>& v) {
  return v ? number(round_to(*v, 3)) : json::JsonValue::null();
}

class RouteTask {
 public:
  RouteTask(RouteRun& run, const BenchOptions& options, std::ostream& err, const RouteBenchSettings& settings)
      : run_(run), options_(options), err_(err), settings_(settings) {}

  asio::awaitable<void> operator()() {
    auto ex = co_await asio::this_coro::executor;
    const ProcessEnvironment process_env;
    const Environment& env = settings_.env != nullptr ? *settings_.env : process_env;

    run_.pid = settings_.find_service();
    std::optional<BenchIpcConnection> ipc;
    if (auto token = read_ipc_token(options_, env); !token) {
      run_.ipc_error = token.error();
    } else if (auto c = BenchIpcConnection::connect(ex, ipc_endpoint(options_), std::move(*token)); !c) {
      run_.ipc_error = c.error();
    } else {
      ipc.emplace(std::move(*c));
      run_.connected = true;
    }
    if (!ipc) err_ << "warning: " << *run_.ipc_error << "; recording CPU only\n";
    err_ << "route benchmark: profile " << run_.profile << ", " << run_.secs << " s every " << run_.interval_ms
         << " ms, tervik-svc pid " << (run_.pid ? fmt::format("Some({})", *run_.pid) : std::string("None")) << '\n';
    err_.flush();

    sampler_.emplace(ProcessCpuSampler::start(run_.pid));
    run_.found = sampler_->found();
    const auto start = Steady::now();
    auto previous = start;
    const auto period = std::chrono::milliseconds(run_.interval_ms);

    // The first tick is the start itself; later ticks fall on multiples of the period from it, and ticks
    // missed while an interval ran long are skipped rather than fired in a burst.
    asio::steady_timer timer(ex);
    auto next = start + period;
    for (;;) {
      timer.expires_at(next);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      const auto now = Steady::now();
      const double wall = now > previous ? std::chrono::duration<double>(now - previous).count() : 0.0;
      previous = now;
      const IntervalFigures figures = sampler_->sample_interval(wall);
      add_series(figures);

      json::JsonValue record = object();
      put(record, "t_ms",
          number(static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count())));
      put(record, "svc_cpu_pct_of_core", optional_pct(figures.exact_pct));
      put(record, "svc_cpu_ticks_pct_of_core", optional_pct(figures.ticks_pct));
      put(record, "svc_threads_pct_of_core", thread_figures(figures.thread_pct));
      if (ipc) {
        co_await ask_route(*ipc, record);
        co_await ask_datapath(*ipc, record);
      }
      run_.samples.push_back(std::move(record));

      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - start).count();
      if (static_cast<std::uint64_t>(elapsed) >= run_.secs) break;
      next += period;
      if (const auto late = Steady::now(); next <= late) next += ((late - next) / period + 1) * period;
    }
    if (sampler_->has_thread_table()) run_.discovery_passes = sampler_->discovery_passes();
  }

 private:
  void add_series(const IntervalFigures& f) {
    if (f.exact_pct) run_.exact_series.push_back(*f.exact_pct);
    if (f.ticks_pct) run_.ticks_series.push_back(*f.ticks_pct);
    if (!f.thread_pct) return;
    for (const auto& [name, value] : *f.thread_pct) (void)run_.thread_series[name];
    for (auto& [name, series] : run_.thread_series) {
      const auto it = f.thread_pct->find(name);
      series.push_back(it != f.thread_pct->end() ? it->second : 0.0);
    }
  }

  asio::awaitable<void> ask_route(BenchIpcConnection& ipc, json::JsonValue& record) {
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    const ipc::IpcRequest request{ipc::IpcRequest::GetRouteProfile{run_.profile}};
    auto reply = co_await ipc.exchange(request, settings_.exchange_limit);
    if (!reply) {
      ++run_.failed_requests;
      put(record, "route_error", text(reply.error().message()));
      co_return;
    }
    const auto* profile = std::get_if<ipc::IpcResponse::RouteProfile>(&reply->kind);
    if (profile == nullptr) {
      ++run_.failed_requests;
      put(record, "route_error", text(render_unexpected_reply(*reply)));
      co_return;
    }
    const ipc::RouteProfileSummary& s = profile->summary;
    if (s.diagnostics) {
      if (s.diagnostics->direct_p50_ms) run_.direct_series.push_back(*s.diagnostics->direct_p50_ms);
      for (const auto& relay : s.diagnostics->relays) {
        if (relay.total_ms) run_.relay_series[relay.relay_id].push_back(*relay.total_ms);
      }
    }
    json::JsonValue route = object();
    put(route, "mode", text(s.mode));
    put(route, "reason", text(s.reason));
    put(route, "observed_at_ms", s.observed_at_ms ? number(*s.observed_at_ms) : json::JsonValue::null());
    json::JsonValue effective = json::JsonValue::null();
    if (s.effective) effective = effective_route_to_json(*s.effective).value_or(json::JsonValue::null());
    put(route, "effective", std::move(effective));
    put(route, "diagnostics", route_diagnostics_to_json(s.diagnostics).value_or(json::JsonValue::null()));
    put(record, "route", std::move(route));
  }

  asio::awaitable<void> ask_datapath(BenchIpcConnection& ipc, json::JsonValue& record) {
    const ipc::IpcRequest request{ipc::IpcRequest::GetDatapathStats{}};
    auto reply = co_await ipc.exchange(request, settings_.exchange_limit);
    if (!reply) {
      ++run_.failed_requests;
      put(record, "datapath_error", text(reply.error().message()));
      co_return;
    }
    const auto* stats = std::get_if<ipc::IpcResponse::DatapathStats>(&reply->kind);
    if (stats == nullptr) {
      ++run_.failed_requests;
      put(record, "datapath_error", text(render_unexpected_reply(*reply)));
      co_return;
    }
    json::JsonValue sessions = json::JsonValue::array();
    for (const auto& s : stats->sessions) {
      if (auto v = datapath_stats_to_json(s)) sessions.items().push_back(std::move(*v));
    }
    if (stats->capture) {
      if (auto v = capture_stats_to_json(*stats->capture)) put(record, "capture", std::move(*v));
    }
    put(record, "datapath", sessions);
    if (!run_.first_datapath) run_.first_datapath = sessions;
    run_.last_datapath = std::move(sessions);
  }

  RouteRun& run_;
  const BenchOptions& options_;
  std::ostream& err_;
  const RouteBenchSettings& settings_;
  std::optional<ProcessCpuSampler> sampler_;
};

}  // namespace

bool is_service_process_name(std::string_view exe_name) {
  while (exe_name.ends_with(".exe")) exe_name.remove_suffix(4);
  if (exe_name.size() != kServiceProcessName.size()) return false;
  for (std::size_t i = 0; i < exe_name.size(); ++i) {
    if (lower(exe_name[i]) != kServiceProcessName[i]) return false;
  }
  return true;
}

std::optional<std::uint32_t> find_service_process() {
  const auto processes = platform::snapshot_processes();
  if (!processes) return std::nullopt;
  for (const auto& p : *processes) {
    if (is_service_process_name(p.exe_name)) return p.pid;
  }
  return std::nullopt;
}

std::string render_unexpected_reply(const ipc::IpcResponse& reply) {
  const std::string_view name = kReplyNames[reply.kind.index()];
  auto parsed = json::parse_json(ipc::encode_ipc_response(reply));
  if (!parsed || parsed->kind() != json::JsonKind::Object) return std::string(name);
  auto& members = parsed->members();
  std::erase_if(members, [](const json::JsonMember& m) { return m.key == "type"; });
  for (auto& m : members) {
    if (m.key == "session_token") m.value = json::JsonValue::string("[REDACTED]");
  }
  return fmt::format("{} {}", name, json::to_json(*parsed));
}

CommandOutcome run_route_bench(const BenchOptions& options, std::ostream& err, const RouteBenchSettings& settings) {
  RouteRun run;
  run.profile = option_value(options, "profile").value_or("cs2");
  auto secs = parse_u64_option(options, "secs", 120);
  if (!secs) return std::unexpected(secs.error());
  auto interval = parse_u64_option(options, "interval-ms", 1000);
  if (!interval) return std::unexpected(interval.error());
  if (*interval < 100 || *secs == 0) {
    return std::unexpected(std::string("--secs must be positive and --interval-ms at least 100"));
  }
  if (*secs > kMaxRouteSecs) return std::unexpected(fmt::format("--secs: at most {} (one week)", kMaxRouteSecs));
  if (*interval > kMaxIntervalMs) {
    return std::unexpected(fmt::format("--interval-ms: at most {} (one hour)", kMaxIntervalMs));
  }
  run.secs = *secs;
  run.interval_ms = *interval;
  run.started_at_ms = unix_ms_now();

  std::string failure;
  try {
    asio::io_context io(1);
    RouteTask task(run, options, err, settings);  // outlives the coroutine, which refers to it
    asio::co_spawn(io, task(), [&](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        failure = x.what();
      }
    });
    io.run();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) return std::unexpected(failure);
  return build_route_report(run);
}

}  // namespace tervik::bench
