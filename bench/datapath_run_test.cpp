// The datapath benchmark with real probes over loopback to the real echo responder, and a stand-in capture
// behind the backend table (a real one needs the Linux capture and root): what the command checks before it
// opens anything, when it gives up on the capture, and the report it builds around the two runs.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "bench/datapath_run.hpp"
#include "bench/report.hpp"
#include "common/temp_dir_for_test.hpp"
#include "intercept/datapath.hpp"
#include "intercept/datapath_stats.hpp"
#include "testing/program_run.hpp"

namespace tervik::bench {
namespace {

using intercept::DatapathShared;

// Stands in for a capture: ready or not, with this process attached or not. It sees no packets.
class StandInCapture final : public intercept::Datapath {
 public:
  /// `latency_ns`: samples already in the attached game's latency and wake-to-routed histograms.
  StandInCapture(bool ready, bool attach, std::vector<std::uint64_t> latency_ns = {})
      : stats_(std::make_shared<DatapathShared>(MonoClock::now())) {
    if (ready) stats_->counters.network_handles.store(1);
    const auto self = static_cast<std::uint32_t>(::getpid());
    if (!attach) return;
    auto game = std::make_shared<intercept::GameStats>(self, MonoClock::now());
    intercept::record_latency_samples(game->latency, latency_ns);
    intercept::StageSamples stages(latency_ns.size());
    for (auto& list : stages.lists) list = latency_ns;
    intercept::merge_stage_samples(game->stages, stages);
    stats_->stats[self] = std::move(game);
  }
  std::string_view name() const noexcept override { return "stand_in"; }
  bool notify_process_exit(std::uint32_t) override { return true; }
  bool is_running() const override { return !stopped_; }
  const std::shared_ptr<DatapathShared>& stats() const override { return stats_; }
  void stop() override { stopped_ = true; }

 private:
  std::shared_ptr<DatapathShared> stats_;
  bool stopped_ = false;
};

intercept::DatapathBackends stand_in_backends(bool ready, bool attach, std::vector<std::uint64_t> latency_ns = {}) {
  intercept::DatapathBackends b;
  b.add({"stand_in", nullptr,
         [ready, attach, latency_ns](const intercept::DatapathStartArgs& args)
             -> std::expected<std::unique_ptr<intercept::Datapath>, intercept::InterceptError> {
           EXPECT_EQ(args.own_pid, 0u) << "the bench's own process must not be exempt";
           EXPECT_TRUE(args.config.excluded_ports.empty());
           return std::make_unique<StandInCapture>(ready, attach, latency_ns);
         }});
  return b;
}

struct Outcome {
  CommandOutcome result;
  std::string err;
};

/// The warm-ups before each run only steady a real measurement and cost a second each; the tests read what the
/// report says, so they skip them, except one that keeps the program's own.
Outcome run(const BenchOptions& options, const intercept::DatapathBackends& backends,
            std::chrono::milliseconds ready_limit = kCaptureReadyLimit, std::uint64_t warmup_secs = 0) {
  DatapathBenchSettings s;
  s.backends = &backends;
  s.backend = "stand_in";
  s.echo_program = TERVIK_BENCH_PATH;
  s.ready_limit = ready_limit;
  s.warmup_secs = warmup_secs;
  std::ostringstream err;
  CommandOutcome r = run_datapath_bench(options, err, s);
  return {std::move(r), err.str()};
}

bool no_child_left() {
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

const json::JsonValue& at(const json::JsonValue& v, std::initializer_list<std::string_view> path) {
  const json::JsonValue* cur = &v;
  for (auto key : path) {
    cur = cur->find(key);
    if (cur == nullptr) {
      ADD_FAILURE() << "missing " << key;
      static const json::JsonValue none;
      return none;
    }
  }
  return *cur;
}

TEST(DatapathBench, OptionsAreCheckedBeforeAnythingOpens) {
  const auto none = stand_in_backends(true, true);
  struct Row {
    BenchOptions options;
    std::string error;
  };
  const Row rows[] = {
      {{{"pps", "0"}}, "--pps and --secs must be positive"},
      {{{"secs", "0"}}, "--pps and --secs must be positive"},
      {{{"pps", "-1"}}, "--pps: invalid value `-1`"},
      {{{"pps", "4294967296"}}, "--pps: invalid value `4294967296`"},
      {{{"secs", "abc"}}, "--secs: invalid value `abc`"},
      {{{"pps", "4294967295"}, {"secs", "18446744073709551615"}},
       "--pps 4294967295 × --secs 18446744073709551615 plans more than 10000000 probes"},
      {{{"pps", "100000"}, {"secs", "101"}}, "--pps 100000 × --secs 101 plans more than 10000000 probes"},
      {{{"target", "localhost:7"}}, "--target: invalid address `localhost:7`"},
      {{{"target", "127.0.0.1"}}, "--target: invalid address `127.0.0.1`"},
      {{{"target", "127.0.0.1:65536"}}, "--target: invalid address `127.0.0.1:65536`"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.error);
    const Outcome o = run(r.options, none);
    EXPECT_EQ(o.result, std::unexpected(r.error));
    EXPECT_EQ(o.err, "") << "nothing was started";
  }
  // The probe socket is always IPv4: an IPv6 target cannot be reached.
  const Outcome v6 = run({{"target", "[::1]:7"}}, none);
  ASSERT_FALSE(v6.result.has_value());
  EXPECT_TRUE(v6.result.error().starts_with("connect: ")) << v6.result.error();
  EXPECT_TRUE(no_child_left());
}

TEST(DatapathBench, GivesUpOnACaptureThatNeverBecomesReady) {
  const auto never = stand_in_backends(false, true);
  const Outcome o = run({{"pps", "20"}, {"secs", "1"}}, never, std::chrono::milliseconds(100));
  EXPECT_EQ(o.result, std::unexpected(std::string("the capture never became ready")));
  EXPECT_TRUE(no_child_left()) << "the echo child is stopped on the error path too";

  const auto detached = stand_in_backends(true, false);
  EXPECT_EQ(run({{"pps", "20"}, {"secs", "1"}}, detached).result,
            std::unexpected(std::string("the benchmark socket was never captured")));

  const intercept::DatapathBackends empty;
  DatapathBenchSettings s;
  s.backends = &empty;
  s.echo_program = TERVIK_BENCH_PATH;
  std::ostringstream err;
  const CommandOutcome none = run_datapath_bench({{"pps", "20"}, {"secs", "1"}}, err, s);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "capture start: I/O error: no datapath backend available");
  EXPECT_TRUE(no_child_left());
}

TEST(DatapathBench, ReportsBothRunsAgainstItsOwnEchoChild) {
  const auto ready = stand_in_backends(true, true);
  const Outcome o = run({{"pps", "50"}, {"secs", "1"}}, ready, kCaptureReadyLimit, DatapathBenchSettings{}.warmup_secs);
  ASSERT_TRUE(o.result.has_value()) << o.result.error();
  EXPECT_TRUE(o.err.starts_with("datapath benchmark: 50 pps × 1 s, target 127.0.0.1:")) << o.err;
  EXPECT_TRUE(o.err.ends_with(" (loopback capture: true, backend: stand_in)\n")) << o.err;
  EXPECT_TRUE(no_child_left());
  const json::JsonValue& r = *o.result;
  EXPECT_EQ(at(r, {"kind"}).as_string(), "datapath");
  EXPECT_EQ(at(r, {"params", "backend"}).as_string(), "stand_in");
  EXPECT_TRUE(at(r, {"params", "loopback_capture"}).as_bool());
  for (const char* run_name : {"baseline", "captured"}) {
    SCOPED_TRACE(run_name);
    EXPECT_EQ(at(r, {run_name, "sent"}).as_unsigned(), 50u);
    EXPECT_EQ(at(r, {run_name, "received"}).as_unsigned(), 50u) << "loopback echo answers every probe";
    EXPECT_EQ(at(r, {run_name, "loss_pct"}).as_float(), 0.0);
    EXPECT_EQ(at(r, {run_name, "rtt_us", "n"}).as_unsigned(), 50u);
  }
  EXPECT_EQ(at(r, {"conclusive"}).kind(), json::JsonKind::Bool);
  // The stand-in sees no packets, and the report says so rather than passing the capture.
  EXPECT_EQ(at(r, {"diverted_packets"}).as_unsigned(), 0u);
  EXPECT_FALSE(at(r, {"acceptance", "all_datagrams_diverted"}).as_bool());
  EXPECT_TRUE(at(r, {"acceptance", "no_datapath_drops"}).as_bool());
  EXPECT_EQ(at(r, {"datapath", "pid"}).as_unsigned(), static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(at(r, {"capture", "network_handles"}).as_unsigned(), 1u);
}

// A capture that measured nothing must not pass a latency check on the zeros of its empty histograms.
TEST(DatapathBench, LatencyChecksRestOnlyOnMeasuredSamples) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> latency_ns;
    bool measured;
    bool passes;  // when measured
  };
  const Case cases[] = {
      {"no samples", {}, false, false},
      {"fast samples", {10'000, 20'000}, true, true},
      {"slow samples", {400'000, 500'000}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto backends = stand_in_backends(true, true, c.latency_ns);
    const Outcome o = run({{"pps", "5"}, {"secs", "1"}}, backends);
    ASSERT_TRUE(o.result.has_value()) << o.result.error();
    const json::JsonValue& r = *o.result;
    for (const char* check : {"capture_to_send_p99_lt_300us", "datapath_code_p99_lt_50us"}) {
      SCOPED_TRACE(check);
      const json::JsonValue& verdict = at(r, {"acceptance", check});
      if (!c.measured) {
        EXPECT_TRUE(verdict.is_null());
      } else {
        EXPECT_EQ(verdict.as_bool(), c.passes);
      }
    }
    for (std::initializer_list<std::string_view> summary :
         {std::initializer_list<std::string_view>{"datapath", "latency"}, {"datapath", "stages", "wake_to_routed"}}) {
      const json::JsonValue& s = at(r, summary);
      EXPECT_EQ(at(s, {"count"}).as_unsigned(), c.latency_ns.size());
      for (const char* q : {"p50_us", "p90_us", "p99_us", "max_us"}) {
        SCOPED_TRACE(q);
        EXPECT_EQ(at(s, {q}).is_null(), !c.measured);
      }
    }
  }
}

TEST(DatapathBench, AnEchoThatPrefixesItsRepliesAnswersNoProbe) {
  TempDirForTest dir;
  tervik::testing::ProgramRun echo(
      TERVIK_BENCH_PATH, {"echo", "--bind", "127.0.0.1:0", "--announce", "--prefix-source"}, {}, dir.path().string());
  ASSERT_TRUE(echo.wait_for_stdout("\n"));
  const std::string port = echo.stdout_text().substr(10, echo.stdout_text().size() - 11);
  const auto ready = stand_in_backends(true, true);
  const Outcome o = run({{"pps", "5"}, {"secs", "1"}, {"target", "127.0.0.1:" + port}}, ready);
  ASSERT_TRUE(o.result.has_value()) << o.result.error();
  const json::JsonValue& r = *o.result;
  EXPECT_FALSE(at(r, {"params", "loopback_capture"}).as_bool()) << "only the self-started child sets it";
  EXPECT_EQ(write_report(at(r, {"baseline", "rtt_us"})), "{\n  \"n\": 0\n}");
  EXPECT_EQ(at(r, {"baseline", "loss_pct"}).as_float(), 100.0);
  for (const char* k : {"p50", "p90", "p99"}) EXPECT_TRUE(at(r, {"added_rtt_us", k}).is_null()) << k;
  EXPECT_TRUE(at(r, {"baseline_noise_floor_us"}).is_null());
  EXPECT_FALSE(at(r, {"conclusive"}).as_bool());
  EXPECT_TRUE(at(r, {"acceptance", "added_p99_lt_100us"}).is_null());
  EXPECT_TRUE(at(r, {"acceptance", "added_p99_lt_300us"}).is_null());
  EXPECT_EQ(at(r, {"acceptance", "no_datapath_drops"}).kind(), json::JsonKind::Bool);
}

TEST(DatapathBench, ProbeReportRounding) {
  ProbeRun run;
  run.sent = 3;
  run.received = 2;
  run.samples = {10.0, 20.0};
  run.cpu_pct = 1.23456;
  run.achieved_pps = 127.96;
  const json::JsonValue r = build_probe_report(run);
  EXPECT_EQ(r.find("loss_pct")->as_float(), 33.33);
  EXPECT_EQ(r.find("achieved_pps")->as_float(), 128.0);
  EXPECT_EQ(r.find("process_cpu_pct_of_core")->as_float(), 1.235);
  EXPECT_EQ(build_probe_report(ProbeRun{}).find("loss_pct")->as_float(), 0.0);
}

}  // namespace
}  // namespace tervik::bench
