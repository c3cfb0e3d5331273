#include "bench/datapath_run.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "bench/converters.hpp"
#include "bench/report.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/unique_fd.hpp"
#include "intercept/datapath_stats.hpp"
#include "intercept/flow_sink.hpp"
#include "intercept/nft/nft_tproxy_datapath.hpp"

extern char** environ;

namespace tervik::bench {

namespace {

using Steady = std::chrono::steady_clock;
using intercept::DatapathShared;

std::string errno_text(int e) {
  return std::error_code(e, std::system_category()).message();
}

// ---- the echo child ---------------------------------------------------------------------------------------

// The started echo responder; stopped and waited for whenever it is dropped.
class EchoChild {
 public:
  EchoChild() = default;
  EchoChild(const EchoChild&) = delete;
  EchoChild& operator=(const EchoChild&) = delete;
  ~EchoChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  pid_t pid_ = -1;
};

// Starts `program echo --bind 127.0.0.1:0 --announce` and reads its announced port.
std::expected<std::uint16_t, std::string> start_echo_child(const std::string& program, EchoChild& child) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("spawn echo: " + errno_text(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::array<std::string, 5> storage{program, "echo", "--bind", "127.0.0.1:0", "--announce"};
  std::array<char*, 6> argv{storage[0].data(), storage[1].data(), storage[2].data(),
                            storage[3].data(), storage[4].data(), nullptr};
  const int rc = ::posix_spawn(&child.pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    child.pid_ = -1;
    return std::unexpected("spawn echo: " + errno_text(rc));
  }
  write_end.reset();

  // One line: the child announces its port, or ends.
  std::string line;
  char c = 0;
  while (line.size() < 8192) {
    const ssize_t n = ::read(read_end.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  std::string_view trimmed = line;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  std::string_view digits = trimmed;
  if (digits.starts_with("ECHO_PORT ") && digits.size() > 10) {
    digits.remove_prefix(10);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t port = 0;
    bool ok = !digits.empty();
    for (const char d : digits) {
      if (d < '0' || d > '9' || (port = port * 10 + static_cast<std::uint32_t>(d - '0')) > 65535) {
        ok = false;
        break;
      }
    }
    if (ok) return static_cast<std::uint16_t>(port);
  }
  return std::unexpected(fmt::format("unexpected echo output `{}`", trimmed));
}

// ---- target and socket ------------------------------------------------------------------------------------

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;
  bool loopback = false;
};

std::optional<Target> parse_target(std::string_view v) {
  Target t;
  std::string host;
  std::string_view port;
  bool v6 = false;
  if (v.starts_with('[')) {
    const auto close = v.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(v.substr(1, close - 1));
    port = v.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = v.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(v.substr(0, colon));
    port = v.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t p = 0;
  for (const char d : port) {
    if (d < '0' || d > '9') return std::nullopt;
    p = p * 10 + static_cast<std::uint32_t>(d - '0');
  }
  if (p > 65535) return std::nullopt;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(t.addr);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(p));
    if (::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return std::nullopt;
    t.len = sizeof a;
    t.loopback = IN6_IS_ADDR_LOOPBACK(&a.sin6_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(t.addr);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(p));
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return std::nullopt;
    t.len = sizeof a;
    t.loopback = (ntohl(a.sin_addr.s_addr) >> 24) == 127;
  }
  t.text = std::string(v);
  return t;
}

// The probe socket: always IPv4, bound to loopback for a loopback target, connected to the target.
std::expected<UniqueFd, std::string> open_probe_socket(const Target& target) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return std::unexpected("bind: " + errno_text(errno));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(target.loopback ? INADDR_LOOPBACK : INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return std::unexpected("bind: " + errno_text(errno));
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target.addr), target.len) != 0) {
    return std::unexpected("connect: " + errno_text(errno));
  }
  timeval tv{0, static_cast<suseconds_t>(kProbeReceiveTimeout.count() * 1000)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(errno_text(errno));
  return fd;
}

// ---- the probe loop ---------------------------------------------------------------------------------------

std::optional<std::chrono::nanoseconds> own_cpu_time() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return std::nullopt;
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::expected<ProbeRun, std::string> probe_loop(int fd, std::uint32_t pps, std::uint64_t secs) {
  const std::uint64_t n = static_cast<std::uint64_t>(pps) * secs;  // bounded by kMaxProbes before any run
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / pps);
  ProbeRun run;
  run.samples.reserve(n);
  std::array<std::uint8_t, 2048> buffer{};
  const auto cpu_start = own_cpu_time();
  if (!cpu_start) return std::unexpected(std::string("process clock unavailable"));
  const auto t0 = Steady::now();
  auto next = t0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::array<std::uint8_t, 8> probe;
    for (int b = 0; b < 8; ++b) probe[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
    const auto sent_at = Steady::now();
    if (::send(fd, probe.data(), probe.size(), 0) < 0) return std::unexpected("send: " + errno_text(errno));
    for (;;) {
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      const auto now = Steady::now();
      if (got < 0) break;  // the time-out included: this probe is lost
      if (got == 8 && std::memcmp(buffer.data(), probe.data(), 8) == 0) {
        const auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent_at).count();
        run.samples.push_back(static_cast<double>(rtt > 0 ? rtt : 0) / 1000.0);
        ++run.received;
        break;
      }
      if (now - sent_at >= std::chrono::seconds(1)) break;
    }
    next += interval;
    if (next > Steady::now()) std::this_thread::sleep_until(next);
  }
  const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  const auto cpu_end = own_cpu_time();
  if (!cpu_end) return std::unexpected(std::string("process clock unavailable"));
  const auto cpu = *cpu_end > *cpu_start ? *cpu_end - *cpu_start : std::chrono::nanoseconds{0};
  run.sent = n;
  run.cpu_pct = std::chrono::duration<double>(cpu).count() / wall * 100.0;
  run.achieved_pps = static_cast<double>(n) / wall;
  return run;
}

// ---- the capture ------------------------------------------------------------------------------------------

// Opens no sink for any flow, so every datagram is counted and re-injected unchanged.
class PassThroughFactory final : public intercept::FlowSinkFactory {
 public:
  std::unique_ptr<intercept::FlowSink> open_flow_sink(const intercept::FlowKey&, intercept::ReplyPath) override {
    return nullptr;
  }
  void note_flow_destination(const intercept::FlowKey&) override {}
};

// Attaches exactly this process.
class SelfRouter final : public intercept::ProcessRouter {
 public:
  explicit SelfRouter(std::uint32_t self) : self_(self) {}
  intercept::ProcessClassification classify_process(std::uint32_t pid,
                                                    const std::shared_ptr<intercept::RoutingDecisionSink>&) override {
    if (pid != self_) return intercept::NotRouted{};
    return intercept::Routed{{}, std::make_unique<PassThroughFactory>()};
  }

 private:
  std::uint32_t self_;
};

// Releases the datapath on every path out.
struct CaptureGuard {
  std::unique_ptr<intercept::Datapath> datapath;
  ~CaptureGuard() {
    if (datapath) datapath->stop();
  }
};

double rounded_added(const ProbeRun& captured, const ProbeRun& baseline, double p) {
  return std::round((nearest_rank_percentile(captured.samples, p) - nearest_rank_percentile(baseline.samples, p)) *
                    10.0) /
         10.0;
}

json::JsonValue verdict_below(double v, double limit) {
  return boolean(std::isfinite(v) && v < limit);
}

// A histogram without samples has no quantiles: its figures are written as null, and a verdict on it is null,
// never a pass on the zeros an empty histogram reads as.
void blank_if_empty(ipc::LatencySummary& s) {
  if (s.count != 0) return;
  s.p50_us = s.p90_us = s.p99_us = s.max_us = std::nan("");
}

json::JsonValue p99_verdict_below(const ipc::LatencySummary& s, double limit_us) {
  return s.count == 0 ? json::JsonValue::null() : verdict_below(s.p99_us, limit_us);
}

}  // namespace

json::JsonValue build_probe_report(const ProbeRun& run) {
  json::JsonValue out = object();
  put(out, "sent", number(run.sent));
  put(out, "received", number(run.received));
  const double loss =
      run.sent == 0 ? 0.0
                    : round_to(static_cast<double>(run.sent - run.received) / static_cast<double>(run.sent) * 100.0, 2);
  put(out, "loss_pct", number(loss));
  put(out, "achieved_pps", number(round_to(run.achieved_pps, 1)));
  put(out, "rtt_us", summarize_samples(run.samples));
  put(out, "process_cpu_pct_of_core", number(round_to(run.cpu_pct, 3)));
  return out;
}

const intercept::DatapathBackends& bench_capture_backends() {
  // Only a capture that sees this machine's real traffic belongs here; the simulated engines would "capture"
  // nothing the probes send. The probes go to an echo child on loopback unless a target is given.
  static const intercept::DatapathBackends backends = [] {
    intercept::DatapathBackends table;
    table.add(intercept::nft_tproxy_datapath_backend({.include_loopback = true}));
    return table;
  }();
  return backends;
}

std::string bench_backend_choice() {
  const ProcessEnvironment env;
  const auto value = read_unicode_var(env, "TERVIK_DATAPATH_BACKEND");
  if (!value) return std::string(intercept::kAutoBackend);
  return std::string(intercept::datapath_backend_from_value(*value));
}

CommandOutcome run_datapath_bench(const BenchOptions& options, std::ostream& err,
                                  const DatapathBenchSettings& settings) {
  // Options, all checked before anything is opened.
  std::uint64_t pps = 128;
  if (const auto v = option_value(options, "pps")) {
    auto parsed = parse_u64_option(options, "pps", 128);
    if (!parsed || *parsed > UINT32_MAX) return std::unexpected(fmt::format("--pps: invalid value `{}`", *v));
    pps = *parsed;
  }
  auto secs = parse_u64_option(options, "secs", 60);
  if (!secs) return std::unexpected(secs.error());
  if (pps == 0 || *secs == 0) return std::unexpected(std::string("--pps and --secs must be positive"));
  std::uint64_t probes = 0;
  if (__builtin_mul_overflow(pps, *secs, &probes) || probes > kMaxProbes) {
    return std::unexpected(fmt::format("--pps {} × --secs {} plans more than {} probes", pps, *secs, kMaxProbes));
  }
  const std::uint64_t started_at_ms = unix_ms_now();

  // Target: the given one, or an echo child of our own on loopback.
  EchoChild child;
  Target target;
  bool loopback_capture = false;
  if (const auto v = option_value(options, "target")) {
    auto t = parse_target(*v);
    if (!t) return std::unexpected(fmt::format("--target: invalid address `{}`", *v));
    target = std::move(*t);
  } else {
    auto port = start_echo_child(settings.echo_program, child);
    if (!port) return std::unexpected(port.error());
    target = *parse_target(fmt::format("127.0.0.1:{}", *port));
    loopback_capture = true;
  }
  auto socket = open_probe_socket(target);
  if (!socket) return std::unexpected(socket.error());
  err << "datapath benchmark: " << pps << " pps × " << *secs << " s, target " << target.text
      << " (loopback capture: " << (loopback_capture ? "true" : "false") << ", backend: " << settings.backend << ")\n";
  err.flush();

  const auto pps32 = static_cast<std::uint32_t>(pps);
  if (auto warm = probe_loop(socket->get(), pps32, settings.warmup_secs); !warm) return std::unexpected(warm.error());
  auto baseline = probe_loop(socket->get(), pps32, *secs);
  if (!baseline) return std::unexpected(baseline.error());

  // The capture, attached to this process only; our own pid is not exempt, since our probes are the point.
  const auto self = static_cast<std::uint32_t>(::getpid());
  intercept::CaptureConfig config;
  config.excluded_ports.clear();
  config.windivert_option = loopback_capture ? 1 : 0;
  config.callout_option = 1;
  CaptureGuard capture;
  if (settings.backends == nullptr) return std::unexpected(std::string("capture start: no capture backend"));
  auto started = settings.backends->start(settings.backend,
                                          intercept::DatapathStartArgs{std::make_shared<SelfRouter>(self), 0, config});
  if (!started) return std::unexpected("capture start: " + started.error().message());
  capture.datapath = std::move(*started);
  const std::shared_ptr<DatapathShared> stats = capture.datapath->stats();
  const auto ready_from = Steady::now();
  while (stats->counters.network_handles.load(std::memory_order_relaxed) == 0) {
    if (Steady::now() - ready_from > settings.ready_limit) {
      return std::unexpected(std::string("the capture never became ready"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  if (auto warm = probe_loop(socket->get(), pps32, settings.warmup_secs); !warm) return std::unexpected(warm.error());
  const auto before = intercept::snapshot_game_stats(*stats, self, MonoClock::now());
  if (!before) return std::unexpected(std::string("the benchmark socket was never captured"));
  auto captured = probe_loop(socket->get(), pps32, *secs);
  if (!captured) return std::unexpected(captured.error());
  const auto after = intercept::snapshot_game_stats(*stats, self, MonoClock::now());
  if (!after) return std::unexpected(std::string("the benchmark socket was never captured"));
  const ipc::CaptureStats capture_stats = intercept::fill_capture_stats(*stats, MonoClock::now());
  const std::string backend_name(capture.datapath->name());
  capture.datapath->stop();
  capture.datapath.reset();

  // The report.
  json::JsonValue params = object();
  put(params, "pps", number(pps));
  put(params, "secs", number(*secs));
  put(params, "target", text(target.text));
  put(params, "loopback_capture", boolean(loopback_capture));
  put(params, "backend", text(backend_name));
  json::JsonValue report = build_report_header("datapath", started_at_ms, std::move(params));
  put(report, "baseline", build_probe_report(*baseline));
  put(report, "captured", build_probe_report(*captured));
  json::JsonValue added = object();
  const double p99_added = rounded_added(*captured, *baseline, 0.99);
  put(added, "p50", number(rounded_added(*captured, *baseline, 0.5)));
  put(added, "p90", number(rounded_added(*captured, *baseline, 0.9)));
  put(added, "p99", number(p99_added));
  put(report, "added_rtt_us", std::move(added));
  const double floor =
      nearest_rank_percentile(baseline->samples, 0.99) - nearest_rank_percentile(baseline->samples, 0.5);
  const bool conclusive = floor < 300.0;  // NaN (no samples) is not conclusive
  put(report, "baseline_noise_floor_us", number(round_to(floor, 1)));
  put(report, "conclusive", boolean(conclusive));
  const double cpu_added = captured->cpu_pct - baseline->cpu_pct;
  put(report, "datapath_cpu_pct_of_core", number(round_to(cpu_added, 3)));
  const std::uint64_t diverted = after->packets > before->packets ? after->packets - before->packets : 0;
  put(report, "diverted_packets", number(diverted));
  ipc::DatapathStats shown = *after;
  blank_if_empty(shown.latency);
  for (ipc::LatencySummary* stage :
       {&shown.stages.capture_to_wake, &shown.stages.wake_to_batch, &shown.stages.batch_to_routed,
        &shown.stages.routed_to_sent, &shown.stages.wake_to_routed}) {
    blank_if_empty(*stage);
  }
  auto datapath_json = datapath_stats_to_json(shown);
  if (!datapath_json) return std::unexpected(datapath_json.error());
  put(report, "datapath", std::move(*datapath_json));
  auto capture_json = capture_stats_to_json(capture_stats);
  if (!capture_json) return std::unexpected(capture_json.error());
  put(report, "capture", std::move(*capture_json));
  json::JsonValue acceptance = object();
  put(acceptance, "added_p99_lt_100us", conclusive ? verdict_below(p99_added, 100) : json::JsonValue::null());
  put(acceptance, "added_p99_lt_300us", conclusive ? verdict_below(p99_added, 300) : json::JsonValue::null());
  put(acceptance, "capture_to_send_p99_lt_300us", p99_verdict_below(after->latency, 300));
  put(acceptance, "datapath_code_p99_lt_50us", p99_verdict_below(after->stages.wake_to_routed, 50));
  put(acceptance, "datapath_cpu_lt_2pct_of_core", verdict_below(cpu_added, 2));
  put(acceptance, "no_datapath_drops", boolean(after->drops_total == 0));
  put(acceptance, "all_datagrams_diverted", boolean(diverted >= captured->sent));
  put(report, "acceptance", std::move(acceptance));
  put(report, "finished_at_ms", number(unix_ms_now()));
  return report;
}

}  // namespace tervik::bench
