// The route benchmark against the real service program (started with a temporary data folder and socket) and
// without any service; the report's pieces from hand-made runs.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bench/frame.hpp"
#include "bench/report.hpp"
#include "bench/route_run.hpp"
#include "common/temp_dir_for_test.hpp"
#include "json/reader.hpp"
#include "testing/child_process.hpp"
#include "testing/scripted_pipe_server.hpp"

namespace tervik::bench {
namespace {

namespace fs = std::filesystem;
using tervik::testing::ChildProcess;

struct Ran {
  int status;
  std::string out;
  std::string err;
  json::JsonValue report;
};

// The command line through the frame, with the service's process pinned so another service on this machine
// can never be measured instead.
Ran run_route(const std::vector<std::string>& args, std::optional<std::uint32_t> pid,
              std::chrono::milliseconds exchange_limit = kExchangeLimit) {
  RouteBenchSettings settings;
  settings.find_service = [pid] { return pid; };
  settings.exchange_limit = exchange_limit;
  BenchCommands commands;
  commands["route"] = [&](const BenchOptions& o, std::ostream&, std::ostream& err) {
    return run_route_bench(o, err, settings);
  };
  std::vector<std::string> full{"tervik-bench", "route"};
  full.insert(full.end(), args.begin(), args.end());
  std::ostringstream out, err;
  Ran r{bench_main(full, out, err, commands), out.str(), err.str(), {}};
  if (auto parsed = json::parse_json(r.out)) r.report = std::move(*parsed);
  return r;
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

TEST(RouteBench, AgainstTheRealService) {
  TempDirForTest dir;
  const std::string socket = (dir.path() / "svc.sock").string();
  // Simulated capture, and the kill-switch poller on a closed loopback port: nothing leaves the machine.
  ChildProcess svc(TERVIK_SVC_PATH,
                   {{"ProgramData", dir.path().string()},
                    {"TERVIK_IPC_SOCKET", socket},
                    {"TERVIK_DATAPATH_BACKEND", "windivert"},
                    {"TERVIK_CONTROL_URL", "http://127.0.0.1:1"},
                    {"TERVIK_CATALOG_ORIGIN", "https://127.0.0.1:1/"}},
                   (dir.path() / "svc.err").string());
  ASSERT_TRUE(svc.wait_for_stderr("tervik-svc ready")) << svc.stderr_text();
  const Ran r = run_route({"--secs", "3", "--interval-ms", "500", "--socket", socket, "--token-file",
                           (dir.path() / "tervik.token").string()},
                          static_cast<std::uint32_t>(svc.pid()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, fmt::format("route benchmark: profile cs2, 3 s every 500 ms, tervik-svc pid Some({})\n", svc.pid()));
  const json::JsonValue& report = r.report;
  EXPECT_EQ(at(report, {"kind"}).as_string(), "route");
  EXPECT_EQ(at(report, {"params", "interval_ms"}).as_unsigned(), 500u);
  EXPECT_EQ(at(report, {"svc", "pid"}).as_unsigned(), static_cast<std::uint64_t>(svc.pid()));
  EXPECT_TRUE(at(report, {"svc", "found"}).as_bool());
  EXPECT_TRUE(at(report, {"ipc", "connected"}).as_bool());
  EXPECT_TRUE(at(report, {"ipc", "error"}).is_null());
  const auto& samples = at(report, {"samples"}).items();
  ASSERT_FALSE(samples.empty());
  EXPECT_LE(samples.size(), 7u);
  EXPECT_GE(at(samples.front(), {"t_ms"}).as_unsigned(), 500u);
  const std::uint64_t n = at(report, {"svc", "cpu_pct_of_core", "n"}).as_unsigned();
  EXPECT_EQ(n, samples.size()) << "one exact figure per interval";
  for (const auto& s : samples) {
    EXPECT_TRUE(at(s, {"svc_cpu_pct_of_core"}).is_number());
    EXPECT_TRUE(s.find("route") != nullptr || s.find("route_error") != nullptr);
    EXPECT_EQ(at(s, {"datapath"}).kind(), json::JsonKind::Array) << "the service answers its datapath statistics";
  }
  EXPECT_EQ(at(report, {"svc", "verdict", "mean_lt_3pct"}).kind(), json::JsonKind::Bool);
  // The verdict follows the exact figures it names.
  const json::JsonValue& cpu = at(report, {"svc", "cpu_pct_of_core"});
  EXPECT_EQ(at(report, {"svc", "verdict", "p99_lt_10pct"}).as_bool(), at(cpu, {"p99"}).number_as_double() < 10.0);
  EXPECT_EQ(at(report, {"svc", "verdict", "mean_lt_3pct"}).as_bool(), at(cpu, {"mean"}).number_as_double() < 3.0);
  // The service idles here; start-up work on a busy machine may fill one interval, but a spin would hold it near a
  // whole core in most of them.
  EXPECT_LT(at(cpu, {"p50"}).number_as_double(), 50.0) << write_report(at(report, {"svc"}));
  EXPECT_EQ(at(report, {"svc", "thread_snapshots_after_start"}).kind(), json::JsonKind::Unsigned);
  EXPECT_EQ(at(report, {"datapath_summary", "last"}).kind(), json::JsonKind::Array);
  // The service saw the bench's requests and is still healthy.
  svc.signal(SIGINT);
  EXPECT_EQ(svc.wait(), 0);
}

TEST(RouteBench, WithoutTheServiceRecordsOnlyTimeAndWarns) {
  TempDirForTest dir;
  const std::string token = (dir.path() / "missing.token").string();
  const Ran r = run_route({"--secs", "1", "--interval-ms", "100", "--token-file", token}, std::nullopt);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string warning = "IPC token " + token + ": No such file or directory";
  EXPECT_EQ(r.err, "warning: " + warning +
                       "; recording CPU only\n"
                       "route benchmark: profile cs2, 1 s every 100 ms, tervik-svc pid None\n");
  const json::JsonValue& report = r.report;
  EXPECT_TRUE(at(report, {"svc", "pid"}).is_null());
  EXPECT_FALSE(at(report, {"svc", "found"}).as_bool());
  EXPECT_EQ(write_report(at(report, {"svc", "cpu_pct_of_core"})), "{\n  \"n\": 0\n}");
  EXPECT_EQ(write_report(at(report, {"svc", "cpu_ticks_pct_of_core"})), "{\n  \"n\": 0\n}");
  EXPECT_TRUE(at(report, {"svc", "thread_snapshots_after_start"}).is_null());
  EXPECT_TRUE(at(report, {"svc", "threads_pct_of_core"}).members().empty());
  EXPECT_TRUE(at(report, {"svc", "verdict", "mean_lt_3pct"}).is_null());
  EXPECT_TRUE(at(report, {"svc", "verdict", "p99_lt_10pct"}).is_null());
  EXPECT_TRUE(at(report, {"svc", "cpu_method", "tsc_hz"}).is_number());
  EXPECT_FALSE(at(report, {"ipc", "connected"}).as_bool());
  EXPECT_EQ(at(report, {"ipc", "error"}).as_string(), warning);
  EXPECT_EQ(at(report, {"ipc", "failed_requests"}).as_unsigned(), 0u);
  EXPECT_TRUE(at(report, {"route_summary", "relay_total_ms"}).members().empty());
  EXPECT_EQ(at(report, {"datapath_summary", "sessions_at_end"}).as_unsigned(), 0u);
  EXPECT_TRUE(at(report, {"datapath_summary", "last"}).is_null());
  const auto& samples = at(report, {"samples"}).items();
  ASSERT_FALSE(samples.empty());
  EXPECT_GE(at(samples.back(), {"t_ms"}).as_unsigned(), 1000u);
  for (const auto& s : samples) {
    ASSERT_EQ(s.members().size(), 4u) << write_report(s);
    EXPECT_TRUE(at(s, {"svc_cpu_pct_of_core"}).is_null());
    EXPECT_TRUE(at(s, {"svc_cpu_ticks_pct_of_core"}).is_null());
    EXPECT_TRUE(at(s, {"svc_threads_pct_of_core"}).members().empty());
  }

  // With a token but no socket the warning names the socket.
  std::ofstream(dir.path() / "t") << "tok";
  const std::string socket = (dir.path() / "none.sock").string();
  const Ran no_socket = run_route(
      {"--secs", "1", "--interval-ms", "500", "--token-file", (dir.path() / "t").string(), "--socket", socket},
      std::nullopt);
  EXPECT_TRUE(no_socket.err.starts_with("warning: IPC " + socket + ": I/O error: ")) << no_socket.err;
}

TEST(RouteBench, AnExchangeOverItsBoundIsAFailedRequestAndTheRunGoesOn) {
  TempDirForTest dir;
  tervik::testing::ScriptedPipeServer slow((dir.path() / "s.sock").string());
  slow.set_default({R"({"type":"pong","version":"3.0.1"})"
                    "\n",
                    std::chrono::milliseconds(1500)});
  std::ofstream(dir.path() / "t") << "tok";
  const Ran r = run_route(
      {"--secs", "1", "--interval-ms", "500", "--token-file", (dir.path() / "t").string(), "--socket", slow.path()},
      std::nullopt, std::chrono::milliseconds(100));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(at(r.report, {"ipc", "connected"}).as_bool());
  const auto& samples = at(r.report, {"samples"}).items();
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(at(samples.front(), {"route_error"}).as_string(), "I/O error: no reply within 100 ms");
  EXPECT_EQ(at(samples.front(), {"datapath_error"}).as_string(),
            "I/O error: the connection was closed after an earlier failure");
  EXPECT_EQ(at(r.report, {"ipc", "failed_requests"}).as_unsigned(), 2 * samples.size());
  EXPECT_EQ(slow.connections(), 1u);
}

TEST(RouteBench, OptionErrors) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {{"--interval-ms", "99"}, "--secs must be positive and --interval-ms at least 100"},
      {{"--secs", "0"}, "--secs must be positive and --interval-ms at least 100"},
      {{"--secs", "abc"}, "--secs: invalid value `abc`"},
      {{"--interval-ms", "-1"}, "--interval-ms: invalid value `-1`"},
      {{"--secs", "604801"}, "--secs: at most 604800 (one week)"},
      {{"--interval-ms", "3600001"}, "--interval-ms: at most 3600000 (one hour)"},
      {{"--secs", "18446744073709551615"}, "--secs: at most 604800 (one week)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.err);
    const Ran ran = run_route(r.args, std::nullopt);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "tervik-bench route: " + r.err + "\n");
    EXPECT_EQ(ran.out, "");
  }
}

TEST(RouteReport, VerdictSummariesAndDatapathDeltas) {
  RouteRun run;
  run.profile = "cs2";
  run.exact_series = {2.999, 2.999};  // a mean of 3.00 after rounding: not below 3
  run.relay_series[10] = {20.0};
  run.relay_series[9] = {30.0};
  auto datapath = [](std::optional<std::uint64_t> packets, std::uint64_t drops) {
    json::JsonValue e = object();
    if (packets) put(e, "packets", number(*packets));
    put(e, "drops_total", number(drops));
    return e;
  };
  json::JsonValue first = json::JsonValue::array();
  first.items().push_back(datapath(100, 5));
  first.items().push_back(datapath(std::nullopt, 0));
  json::JsonValue last = json::JsonValue::array();
  last.items().push_back(datapath(150, 2));  // drops went down: a session ended
  json::JsonValue odd = object();
  put(odd, "packets", number(1.5));  // not a whole number: adds nothing
  last.items().push_back(std::move(odd));
  run.first_datapath = first;
  run.last_datapath = last;
  const json::JsonValue r = build_route_report(run);
  EXPECT_FALSE(at(r, {"svc", "verdict", "mean_lt_3pct"}).as_bool());
  EXPECT_TRUE(at(r, {"svc", "verdict", "p99_lt_10pct"}).as_bool());
  EXPECT_EQ(at(r, {"datapath_summary", "packets_delta"}).as_unsigned(), 50u);
  EXPECT_EQ(at(r, {"datapath_summary", "drops_delta"}).as_unsigned(), 0u);
  EXPECT_EQ(at(r, {"datapath_summary", "sessions_at_end"}).as_unsigned(), 2u);
  const std::string written = write_report(at(r, {"route_summary", "relay_total_ms"}));
  EXPECT_LT(written.find("\"10\""), written.find("\"9\"")) << "relay ids in byte order";
}

TEST(RouteReport, UnexpectedRepliesAreNamedWithTheirFields) {
  EXPECT_EQ(render_unexpected_reply(ipc::IpcResponse{ipc::IpcResponse::Error{"unknown_profile", "no such profile"}}),
            R"(Error {"code":"unknown_profile","message":"no such profile"})");
  EXPECT_EQ(render_unexpected_reply(ipc::IpcResponse{ipc::IpcResponse::Pong{"3.0.1"}}), R"(Pong {"version":"3.0.1"})");
  ipc::IpcResponse::Ok ok;
  ok.message = "started";
  ok.session_token = SecretString("very-secret");
  const std::string rendered = render_unexpected_reply(ipc::IpcResponse{ok});
  EXPECT_EQ(rendered.find("very-secret"), std::string::npos) << rendered;
  EXPECT_TRUE(rendered.starts_with("Ok {")) << rendered;
}

TEST(RouteBench, ServiceNamesThatMatch) {
  struct Row {
    const char* name;
    bool matches;
  };
  const Row rows[] = {{"tervik-svc", true},      {"Tervik-Svc.exe", true}, {"tervik-svc.exe.exe", true},
                      {"tervik-svc.EXE", false}, {"tervik-svc2", false},   {"tervik", false}};
  for (const Row& r : rows) EXPECT_EQ(is_service_process_name(r.name), r.matches) << r.name;
}

}  // namespace
}  // namespace tervik::bench
