// The field test's run against a scripted capture: each supervision pass moves a hand clock, so readiness,
// the game wait, sampling and every limit happen at exact instants whatever the machine's speed. Only the pacing
// timers are real (and a millisecond long).
#include "bench/field_run.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "bench/report.hpp"
#include "common/temp_dir_for_test.hpp"
#include "json/reader.hpp"
#include "testing/hand_clock.hpp"

namespace tervik::bench {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// What the scripted capture does and what was asked of it.
struct Script {
  testing::HandClock* clock = nullptr;
  MonoTime started_at{};
  int supervises = 0;
  int starts = 0;
  int stops = 0;
  int releases = 0;
  int reads = 0;
  // Called on every pass with its number (1, 2, ...): moves the clock.
  std::function<void(Script&)> on_supervise;
  std::function<bool(const Script&)> ready = [](const Script&) { return true; };
  std::function<std::optional<FieldGame>(const Script&)> game = [](const Script&) {
    return std::optional<FieldGame>(FieldGame{4242, true});
  };
  std::function<bool(const Script&)> plan_ready = [](const Script&) { return true; };
  std::function<FieldReadings(const Script&)> readings;
};

class ScriptedCapture final : public FieldCapture {
 public:
  explicit ScriptedCapture(Script& s) : s_(s) {}
  void start() override {
    ++s_.starts;
    s_.started_at = s_.clock->mono_now();
  }
  void supervise() override {
    ++s_.supervises;
    if (s_.on_supervise) s_.on_supervise(s_);
  }
  bool armed_ready() override { return s_.ready(s_); }
  std::optional<FieldGame> routed_game() override { return s_.game(s_); }
  bool game_plan_ready() override { return s_.plan_ready(s_); }
  FieldReadings read(std::uint32_t pid) override {
    EXPECT_EQ(pid, 4242u);
    ++s_.reads;
    return s_.readings ? s_.readings(s_) : FieldReadings{};
  }
  void stop() override { ++s_.stops; }
  boost::asio::awaitable<void> release() override {
    ++s_.releases;
    co_return;
  }

 private:
  Script& s_;
};

FieldReadings good_readings() {
  FieldReadings r;
  r.game.emplace();
  r.game->pid = 4242;
  r.game->overlay_bytes = 990;
  r.game->direct_bytes = 10;
  r.game->overlay_packets = 9;
  r.game->direct_packets = 1;
  r.game->flows = 2;
  r.game->overlay_flows = 1;
  r.game->ports = 1;
  r.game->drops_total = 0;
  r.game->replies_injected = 4;
  r.capture.emplace();
  r.capture->hold_timeouts = 2;
  r.router.failsafe_budget = 1;
  r.router.failsafe_rejected = 2;
  r.router.first_wait_samples = 5;
  r.router.first_wait_p95_us = 30'000;
  r.route.effective.mode = ipc::EffectiveRouteMode::Relay;
  r.route.effective.relay_id = 7;
  r.route.effective.reason = "best_relay";
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class FieldRunTest : public ::testing::Test {
 protected:
  FieldRunTest() {
    std::ofstream(dir_.path() / "bearer") << "0123456789abcdefghijklmnopqrstuvwxyz\n";
    script_.clock = &clock_;
    env_.make_capture = [this](
                            const FieldSettings& s,
                            boost::asio::any_io_executor) -> std::expected<std::unique_ptr<FieldCapture>, std::string> {
      settings_seen_ = s;
      return std::make_unique<ScriptedCapture>(script_);
    };
    env_.find_game = [this](std::string_view game) -> std::optional<std::uint32_t> {
      scanned_for_ = std::string(game);
      return running_;
    };
    env_.clock = &clock_;
    env_.timing = {milliseconds(1), seconds(120), milliseconds(1), milliseconds(1), nanoseconds(0)};
  }

  CommandOutcome run(std::initializer_list<std::pair<const char*, const char*>> extra = {}) {
    BenchOptions o{{"control", "https://control.test"},
                   {"cert", "c.pem"},
                   {"key", "k.pem"},
                   {"relay-ca", "r.pem"},
                   {"control-ca", "cc.pem"},
                   {"game", "FieldGame"},
                   {"profile", "field"}};
    o.push_back({"bearer-file", (dir_.path() / "bearer").string()});
    for (const auto& [name, value] : extra) o.push_back({name, std::string(value)});
    return run_v3field(o, out_, err_, env_);
  }

  // Every way out has left capture stopped and released, once.
  void expect_ended_cleanly() {
    EXPECT_EQ(script_.starts, 1);
    EXPECT_EQ(script_.stops, 1);
    EXPECT_EQ(script_.releases, 1);
  }

  TempDirForTest dir_;
  testing::HandClock clock_;
  Script script_;
  FieldEnvironment env_;
  std::optional<FieldSettings> settings_seen_;
  std::optional<std::uint32_t> running_;
  std::string scanned_for_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(FieldRunTest, ReadyGameSamplesAndReport) {
  // Each pass is 1.5 s of hand time. Ready at pass 2 (3 s), the game at pass 4 (6 s), the plan from pass 6 on,
  // and the game gone after pass 7.
  script_.on_supervise = [](Script& s) { s.clock->advance(milliseconds(1500)); };
  script_.ready = [](const Script& s) { return s.supervises >= 2; };
  script_.game = [](const Script& s) {
    return s.supervises >= 4 && s.supervises < 7 ? std::optional<FieldGame>(FieldGame{4242, true}) : std::nullopt;
  };
  script_.plan_ready = [](const Script& s) { return s.supervises >= 6; };
  script_.readings = [](const Script&) { return good_readings(); };
  const std::string ready_file = (dir_.path() / "ready").string();
  std::ofstream(ready_file) << "a longer line of an earlier run\n";  // replaced, not overwritten in place

  const auto outcome = run({{"secs", "60"}, {"ready-file", ready_file.c_str()}, {"exclude-ports", "27015, 27020"}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  expect_ended_cleanly();
  EXPECT_EQ(scanned_for_, "FieldGame");
  EXPECT_EQ(err_.str(), "");
  ASSERT_TRUE(settings_seen_.has_value());
  EXPECT_EQ(settings_seen_->game_profile.executables, (std::vector<std::string>{"FieldGame"}));

  std::ifstream ready(ready_file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ready), {}), "3000\n");

  const auto lines = lines_of(out_.str());
  ASSERT_EQ(lines.size(), 4u) << out_.str();
  EXPECT_EQ(lines[0], "READY after 3000 ms: start FieldGame now");
  const std::uint64_t t_s[] = {1, 3, 4};  // passes 5, 6 and 7: 7.5 s, 9 s and 10.5 s after the capture start
  for (std::size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i].find_first_of(" \n\t"), std::string::npos) << "compact: no white space";
    EXPECT_TRUE(lines[i].starts_with(R"({"capture":{)")) << "keys in byte order";
    const auto sample = json::parse_json(lines[i]);
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->find("t_s")->as_unsigned(), t_s[i - 1]);
    EXPECT_EQ(sample->find("overlay_bytes")->as_unsigned(), 990u);
    EXPECT_EQ(sample->find("drops")->as_unsigned(), 0u);
    EXPECT_EQ(sample->find("replies")->as_unsigned(), 4u);
    EXPECT_EQ(sample->find("mode")->as_string(), "Relay");
    EXPECT_EQ(sample->find("relay_id")->as_unsigned(), 7u);
    EXPECT_EQ(sample->find("reason")->as_string(), "best_relay");
    EXPECT_EQ(sample->find("router")->find("first_wait_p95_us")->as_unsigned(), 30'000u);
    EXPECT_EQ(sample->find("capture")->find("hold_timeouts")->as_unsigned(), 2u);
  }

  const json::JsonValue& report = *outcome;
  EXPECT_EQ(report.find("kind")->as_string(), "v3field");
  EXPECT_EQ(report.find("host")->find("os")->as_string(), "linux");
  const json::JsonValue& params = *report.find("params");
  EXPECT_EQ(params.find("game")->as_string(), "FieldGame");
  EXPECT_EQ(params.find("profile")->as_string(), "field");
  EXPECT_EQ(params.find("pid")->as_unsigned(), 4242u);
  EXPECT_EQ(params.find("secs")->as_unsigned(), 60u);
  EXPECT_EQ(params.find("control")->as_string(), "https://control.test");
  ASSERT_EQ(params.find("exclude_ports")->items().size(), 2u);
  EXPECT_EQ(params.find("exclude_ports")->items()[1].as_unsigned(), 27020u);
  EXPECT_EQ(report.find("armed_ready_ms")->as_unsigned(), 3000u);
  EXPECT_EQ(report.find("plan_ready_ms")->as_unsigned(), 3000u) << "first seen before pass 7, 9 s in";
  EXPECT_TRUE(report.find("game_started_after_capture")->as_bool());
  EXPECT_TRUE(report.find("adopted_armed_session")->as_bool());
  EXPECT_EQ(report.find("timeline")->items().size(), 3u);
  EXPECT_EQ(report.find("reason")->as_string(), "best_relay");
  EXPECT_EQ(report.find("effective")->find("mode")->as_string(), "relay");
  EXPECT_TRUE(report.find("diagnostics")->is_null());
  EXPECT_EQ(report.find("datapath")->find("overlay_bytes")->as_unsigned(), 990u);
  const json::JsonValue& acceptance = *report.find("acceptance");
  EXPECT_TRUE(acceptance.find("game_started_after_capture")->as_bool());
  EXPECT_EQ(acceptance.find("overlay_bytes_pct")->as_float(), 99.0);
  EXPECT_TRUE(acceptance.find("overlay_bytes_pct_ge_99")->as_bool());
  EXPECT_EQ(acceptance.find("first_wait_p95_us")->as_unsigned(), 30'000u);
  EXPECT_TRUE(acceptance.find("first_wait_p95_le_30ms")->as_bool());
  EXPECT_EQ(acceptance.find("failsafe_flows")->as_unsigned(), 3u);
  EXPECT_EQ(acceptance.find("hold_timeouts")->as_unsigned(), 2u);
  EXPECT_NE(write_report(report).find(R"("overlay_bytes_pct": 99.0,)"), std::string::npos);
}

TEST_F(FieldRunTest, AGameAlreadyRunningIsReportedAndMarked) {
  running_ = 555;
  script_.readings = [](const Script&) { return good_readings(); };
  const auto outcome = run({{"secs", "0"}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(err_.str(), "warning: FieldGame (pid 555) is already running; its sockets predate the capture\n");
  EXPECT_FALSE(outcome->find("game_started_after_capture")->as_bool());
  EXPECT_FALSE(outcome->find("acceptance")->find("game_started_after_capture")->as_bool());
  expect_ended_cleanly();
}

TEST_F(FieldRunTest, NoSecondsGiveNoSampleAndAReportFromTheFinalFigures) {
  script_.plan_ready = [](const Script&) { return false; };
  script_.readings = [](const Script&) {
    FieldReadings r = good_readings();
    r.game->overlay_bytes = 0;
    r.game->direct_bytes = 0;
    r.router.first_wait_samples = 0;
    r.router.first_wait_p95_us = 30'001;
    r.capture.reset();
    return r;
  };
  const auto outcome = run({{"secs", "0"}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(lines_of(out_.str()).size(), 1u) << "the READY line only";
  EXPECT_TRUE(outcome->find("timeline")->items().empty());
  EXPECT_EQ(script_.reads, 1) << "the final reading only";
  EXPECT_TRUE(outcome->find("plan_ready_ms")->is_null());
  EXPECT_TRUE(outcome->find("capture")->is_null());
  const json::JsonValue& acceptance = *outcome->find("acceptance");
  EXPECT_TRUE(acceptance.find("overlay_bytes_pct")->is_null());
  EXPECT_TRUE(acceptance.find("overlay_bytes_pct_ge_99")->is_null());
  EXPECT_TRUE(acceptance.find("first_wait_p95_le_30ms")->is_null()) << "no first-wait sample";
  EXPECT_TRUE(acceptance.find("hold_timeouts")->is_null());
  expect_ended_cleanly();
}

TEST_F(FieldRunTest, ReadinessWaitsAtExactly120SecondsAndEndsJustAfter) {
  script_.ready = [](const Script&) { return false; };
  script_.on_supervise = [](Script& s) {
    s.clock->set(s.started_at + seconds(120) + nanoseconds(s.supervises == 1 ? 0 : 1));
  };
  const auto outcome = run();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "capture or armed session not ready within 120 s");
  EXPECT_EQ(script_.supervises, 2) << "the check at 120.000 s still waits";
  EXPECT_EQ(out_.str(), "");
  expect_ended_cleanly();
}

TEST_F(FieldRunTest, TheGameWaitEndsStrictlyAfterItsLimit) {
  // 2.5 s per pass: READY at pass 1, then checks 2.5 s, 5.0 s (still waiting) and 7.5 s after it.
  script_.on_supervise = [](Script& s) { s.clock->advance(milliseconds(2500)); };
  script_.game = [](const Script&) { return std::optional<FieldGame>(); };
  const auto outcome = run({{"wait-game", "5"}});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "FieldGame did not start within 5 s");
  EXPECT_EQ(script_.supervises, 4);
  EXPECT_EQ(lines_of(out_.str()), (std::vector<std::string>{"READY after 2500 ms: start FieldGame now"}));
  expect_ended_cleanly();
}

TEST_F(FieldRunTest, WithoutAnyGameStatisticsTheRunFails) {
  const auto outcome = run({{"secs", "60"}});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "no datapath statistics for the game");
  EXPECT_EQ(script_.reads, 2) << "the first sample's reading ends the measured run, then the final one";
  expect_ended_cleanly();
}

TEST_F(FieldRunTest, TheLastSeenStatisticsServeWhenTheGameHasNoneAtTheEnd) {
  script_.readings = [](const Script& s) {
    FieldReadings r = good_readings();
    r.game->overlay_bytes = static_cast<std::uint64_t>(s.reads) * 100;
    if (s.reads > 2) r.game.reset();
    return r;
  };
  const auto outcome = run({{"secs", "60"}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->find("timeline")->items().size(), 2u);
  EXPECT_EQ(outcome->find("datapath")->find("overlay_bytes")->as_unsigned(), 200u);
  expect_ended_cleanly();
}

TEST_F(FieldRunTest, AnUnwritableReadyFileEndsTheRunAfterTheReadyLine) {
  const std::string ready_file = (dir_.path() / "missing" / "ready").string();
  const auto outcome = run({{"ready-file", ready_file.c_str()}});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "ready file: No such file or directory");
  EXPECT_EQ(lines_of(out_.str()), (std::vector<std::string>{"READY after 0 ms: start FieldGame now"}));
  expect_ended_cleanly();
}

TEST_F(FieldRunTest, ARefusedControlPlaneEndsTheRunBeforeAnyCapture) {
  env_.make_capture = [](const FieldSettings&,
                         boost::asio::any_io_executor) -> std::expected<std::unique_ptr<FieldCapture>, std::string> {
    return std::unexpected(std::string("invalid installation bearer"));
  };
  const auto outcome = run();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "invalid installation bearer");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(script_.starts, 0);
}

TEST(FieldRun, TheRealControlPlaneCheckRefusesABadBearer) {
  TempDirForTest dir;
  std::ofstream(dir.path() / "bearer") << "short\n";
  std::ofstream(dir.path() / "ca.pem") << "";
  BenchOptions o{{"control", "https://127.0.0.1:1/"},
                 {"cert", "c.pem"},
                 {"key", "k.pem"},
                 {"relay-ca", "r.pem"},
                 {"bearer-file", (dir.path() / "bearer").string()},
                 {"control-ca", (dir.path() / "ca.pem").string()},
                 {"secs", "0"}};
  FieldEnvironment env = default_field_environment();
  env.find_game = [](std::string_view) { return std::optional<std::uint32_t>(); };
  std::ostringstream out;
  std::ostringstream err;
  const auto outcome = run_v3field(o, out, err, env);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "invalid installation bearer");
  EXPECT_EQ(out.str(), "");
}

TEST(FieldRun, PastLimitIsStrict) {
  const MonoTime t0{seconds(100)};
  EXPECT_FALSE(past_limit(t0, t0 + seconds(120), seconds(120)));
  EXPECT_TRUE(past_limit(t0, t0 + seconds(120) + nanoseconds(1), seconds(120)));
  EXPECT_FALSE(past_limit(t0, t0, nanoseconds(0)));
}

}  // namespace
}  // namespace tervik::bench
