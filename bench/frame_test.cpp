// The frame: command lines and their exit statuses, the usage text, the report's written form and where it goes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "bench/frame.hpp"
#include "bench/options.hpp"
#include "bench/report.hpp"
#include "common/temp_dir_for_test.hpp"
#include "testing/program_run.hpp"

namespace tervik::bench {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// A "route" that answers a small report and a "quiet" that answers none, so the frame is seen on its own.
BenchCommands stub_commands() {
  BenchCommands c;
  c["route"] = [](const BenchOptions& o, std::ostream&, std::ostream&) -> CommandOutcome {
    json::JsonValue params = object();
    put(params, "secs", number(std::uint64_t{5}));
    json::JsonValue r = build_report_header("route", 1234, std::move(params));
    put(r, "zeta", number(5.0));
    put(r, "alpha", json::JsonValue::array());
    if (has_flag(o, "fail")) return std::unexpected(std::string("it broke"));
    return r;
  };
  c["quiet"] = [](const BenchOptions&, std::ostream&, std::ostream&) -> CommandOutcome {
    return json::JsonValue::null();
  };
  return c;
}

Ran run(std::vector<std::string> args, const BenchCommands& commands = stub_commands()) {
  args.insert(args.begin(), "tervik-bench");
  std::ostringstream out, err;
  const int status = bench_main(args, out, err, commands);
  return {status, out.str(), err.str()};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BenchFrame, CommandLinesGiveTheirStatusAndOutput) {
  const std::string usage = std::string(usage_text()) + "\n";
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {{}, 2, "", usage},
      {{"--help"}, 0, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"help", "x"}, 2, "", "unexpected argument `x`\n\n" + usage},  // a stray argument wins over help
      {{"route", "x"}, 2, "", "unexpected argument `x`\n\n" + usage},
      {{"route", "--secs", "1", "-"}, 2, "", "unexpected argument `-`\n\n" + usage},
      {{"frob"}, 1, "", "tervik-bench frob: unknown command `frob`\n"},
      {{"route", "--fail"}, 1, "", "tervik-bench route: it broke\n"},
      {{"quiet"}, 0, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    const Ran ran = run(r.args);
    EXPECT_EQ(ran.status, r.status);
    EXPECT_EQ(ran.out, r.out);
    EXPECT_EQ(ran.err, r.err);
  }
}

TEST(BenchFrame, TheProgramItselfGivesTheSameStatuses) {
  const std::string usage = std::string(usage_text()) + "\n";
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {{}, 2, "", usage},
      {{"--help"}, 0, usage, ""},
      {{"route", "x"}, 2, "", "unexpected argument `x`\n\n" + usage},
      {{"frob"}, 1, "", "tervik-bench frob: unknown command `frob`\n"},
      {{"datapath", "--pps", "0"}, 1, "", "tervik-bench datapath: --pps and --secs must be positive\n"},
      {{"v3field"}, 1, "", "tervik-bench v3field: --control is required\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    TempDirForTest dir;
    tervik::testing::ProgramRun p(TERVIK_BENCH_PATH, r.args, {}, dir.path().string());
    EXPECT_EQ(p.wait(), r.status);
    EXPECT_EQ(p.stdout_text(), r.out);
    EXPECT_EQ(p.stderr_text(), r.err);
  }
}

TEST(BenchFrame, UsageTextOffersEveryCommandAndWarnsOfTheOpenReflector) {
  const std::string_view u = usage_text();
  EXPECT_TRUE(u.starts_with("usage:\n  tervik-bench datapath [--pps 128] [--secs 60] [--target IP:PORT] [--out FILE]"));
  EXPECT_NE(u.find("[--pipe NAME | --socket PATH] [--token-file FILE]"), std::string_view::npos);
  EXPECT_NE(u.find("  tervik-bench echo [--bind 0.0.0.0:7777] [--prefix-source] [--announce]\n"),
            std::string_view::npos);
  EXPECT_NE(u.find("open UDP reflector"), std::string_view::npos);
  EXPECT_FALSE(u.ends_with("\n"));
}

TEST(BenchFrame, ReportIsIndentedWithKeysInByteOrder) {
  const Ran ran = run({"route"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::string logical = std::to_string(logical_cpus());
  EXPECT_EQ(ran.out,
            "{\n"
            "  \"alpha\": [],\n"
            "  \"host\": {\n"
            "    \"arch\": \"x86_64\",\n"
            "    \"logical_cpus\": " +
                logical +
                ",\n"
                "    \"os\": \"linux\"\n"
                "  },\n"
                "  \"kind\": \"route\",\n"
                "  \"params\": {\n"
                "    \"secs\": 5\n"
                "  },\n"
                "  \"schema\": \"hvz.bench.v1\",\n"
                "  \"started_at_ms\": 1234,\n"
                "  \"tool_version\": \"3.0.1\",\n"
                "  \"zeta\": 5.0\n"
                "}\n");
  EXPECT_EQ(ran.err, "");
}

TEST(BenchFrame, ReportGoesToTheOutFileWhoseFoldersAreMadeFirst) {
  TempDirForTest dir;
  const fs::path file = dir.path() / "a" / "b" / "r.json";
  const Ran ran = run({"route", "--out", file.string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "report written to " + file.string() + "\n");
  const std::string written = read_file(file);
  EXPECT_TRUE(written.ends_with("\n}\n")) << written;
  EXPECT_EQ(written, run({"route"}).out);

  // A folder where the file should be: the file cannot be written.
  fs::create_directories(dir.path() / "taken");
  const Ran blocked = run({"route", "--out", (dir.path() / "taken").string()});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_TRUE(blocked.err.starts_with((dir.path() / "taken").string() + ": ")) << blocked.err;
}

TEST(BenchOptions, ValuesFlagsAndTheLastOccurrence) {
  auto o = parse_options({"--secs", "--out", "r.json", "--", "", "--n", "-5", "--flag"});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(*o,
            (BenchOptions{
                {"secs", std::nullopt}, {"out", "r.json"}, {"", std::string()}, {"n", "-5"}, {"flag", std::nullopt}}));
  EXPECT_EQ(parse_u64_option(*o, "secs", 60), 60u);
  EXPECT_EQ(option_value(*o, "out"), "r.json");
  EXPECT_TRUE(has_flag(*o, "flag"));
  EXPECT_FALSE(has_flag(*o, "other"));

  auto twice = parse_options({"--secs", "5", "--secs", "10"});
  EXPECT_EQ(parse_u64_option(*twice, "secs", 60), 10u);
  auto flag_last = parse_options({"--secs", "5", "--secs"});
  EXPECT_EQ(parse_u64_option(*flag_last, "secs", 60), 60u) << "earlier entries are not consulted";
}

TEST(BenchOptions, NumberRule) {
  struct Row {
    std::string value;
    std::optional<std::uint64_t> parsed;
  };
  const Row rows[] = {
      {"+7", 7},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-7", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    const BenchOptions o{{"secs", r.value}};
    const auto v = parse_u64_option(o, "secs", 60);
    if (r.parsed) {
      EXPECT_EQ(v, *r.parsed);
    } else {
      EXPECT_EQ(v, std::unexpected("--secs: invalid value `" + r.value + "`"));
    }
  }
  const BenchOptions big{{"secs", "604801"}};
  EXPECT_EQ(parse_bounded_option(big, "secs", 60, 604800),
            std::unexpected(std::string("--secs: 604801 is above the limit of 604800")));
  EXPECT_EQ(parse_bounded_option(big, "secs", 60, 604801), 604801u);
}

TEST(BenchReport, SummaryAndNearestRank) {
  EXPECT_EQ(write_report(summarize_samples({})), "{\n  \"n\": 0\n}");
  const double three[] = {3};
  EXPECT_EQ(write_report(summarize_samples(three)),
            "{\n  \"max\": 3.0,\n  \"mean\": 3.0,\n  \"min\": 3.0,\n  \"n\": 1,\n  \"p50\": 3.0,\n  \"p90\": 3.0,\n"
            "  \"p95\": 3.0,\n  \"p99\": 3.0\n}");
  const double four[] = {4, 2, 3, 1};
  const json::JsonValue s = summarize_samples(four);
  EXPECT_EQ(s.find("p50")->as_float(), 2.0);
  for (const char* k : {"p90", "p95", "p99", "max"}) EXPECT_EQ(s.find(k)->as_float(), 4.0) << k;
  EXPECT_EQ(s.find("mean")->as_float(), 2.5);
  EXPECT_EQ(s.find("min")->as_float(), 1.0);
  // Rounding happens after the rank: 2.999 shows as a mean of 3.0.
  const double close[] = {2.999};
  EXPECT_EQ(summarize_samples(close).find("mean")->as_float(), 3.0);

  const double two[] = {20, 10};
  EXPECT_EQ(nearest_rank_percentile(two, 0.5), 10.0);
  EXPECT_TRUE(std::isnan(nearest_rank_percentile({}, 0.5)));
  const double nan_in[] = {1, std::nan("")};
  EXPECT_TRUE(summarize_samples(nan_in).find("max")->is_null()) << "a value that is not finite is null";
}

TEST(BenchReport, ObjectsReplaceKeysAndWriteEscapesAndEmptyContainers) {
  json::JsonValue o = object();
  put(o, "b", number(1.5));
  put(o, "a", text("x\"\\\n\x01"));
  put(o, "b", number(std::uint64_t{2}));
  put(o, "c", number(std::numeric_limits<double>::infinity()));
  put(o, "d", object());
  put(o, "e", number(1e20));
  EXPECT_EQ(write_report(o),
            "{\n  \"a\": \"x\\\"\\\\\\n\\u0001\",\n  \"b\": 2,\n  \"c\": null,\n  \"d\": {},\n"
            "  \"e\": 1e+20\n}");
  EXPECT_EQ(round_to(2.345, 2), 2.35);
  EXPECT_EQ(round_to(-0.05, 1), -0.1);
}

}  // namespace
}  // namespace tervik::bench
