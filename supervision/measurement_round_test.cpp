#include "supervision/measurement_round.hpp"

#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/log.hpp"
#include "routing/route_policy.hpp"
#include "supervision/hdr_test_reader.hpp"
#include "supervision/router_test_support.hpp"

namespace tervik::supervision {
namespace {

using namespace std::chrono_literals;
using test::FlowPort;
using test::mem_link;
using test::payload;
using test::RouterFixture;

routing::ProbeSample ok(std::uint32_t offset, std::uint32_t rtt_us) {
  return {offset, rtt_us, routing::SampleStatus::ok};
}
routing::ProbeSample lost(std::uint32_t offset) {
  return {offset, std::nullopt, routing::SampleStatus::timeout};
}
WindowTake window(routing::RoutePath path, std::vector<routing::ProbeSample> samples,
                  std::vector<routing::DecompositionSample> d = {}) {
  return {path, std::move(samples), std::move(d)};
}
std::vector<routing::RoutePath> paths_of(const std::vector<routing::PathMeasurement>& ps) {
  std::vector<routing::RoutePath> out;
  for (const auto& p : ps) out.push_back(p.path);
  return out;
}

TEST(RoundPaths, WindowsWithSamplesInOrderAndTheExploreRelayOnce) {
  struct Row {
    const char* why;
    std::vector<WindowTake> windows;
    std::optional<WindowTake> explore;
    std::vector<routing::RoutePath> expected;
  };
  const Row rows[] = {
      {"only the direct path measured",
       {window(routing::RoutePath::relay(1), {}), window(routing::RoutePath::direct(), {ok(5, 900)})},
       std::nullopt,
       {routing::RoutePath::direct()}},
      {"explore relay appended after the direct path",
       {window(routing::RoutePath::relay(1), {ok(1, 10)}), window(routing::RoutePath::direct(), {lost(2)})},
       window(routing::RoutePath::relay(3), {ok(3, 30)}),
       {routing::RoutePath::relay(1), routing::RoutePath::direct(), routing::RoutePath::relay(3)}},
      {"an explore relay that is an admitted path is not listed twice",
       {window(routing::RoutePath::relay(1), {ok(1, 10)}), window(routing::RoutePath::relay(2), {ok(1, 20)})},
       window(routing::RoutePath::relay(2), {ok(3, 30)}),
       {routing::RoutePath::relay(1), routing::RoutePath::relay(2)}},
      {"an explore window without samples adds nothing",
       {window(routing::RoutePath::relay(1), {ok(1, 10)})},
       window(routing::RoutePath::relay(3), {}),
       {routing::RoutePath::relay(1)}},
      {"nothing measured", {window(routing::RoutePath::relay(1), {})}, std::nullopt, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const auto built = build_round_paths(r.windows, r.explore);
    EXPECT_EQ(paths_of(built), r.expected);
    for (const auto& p : built) EXPECT_TRUE(p.rtt_hdr.has_value());
  }
  const auto twice = build_round_paths({window(routing::RoutePath::relay(2), {ok(1, 20)})},
                                       window(routing::RoutePath::relay(2), {ok(3, 30)}));
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].samples, (std::vector<routing::ProbeSample>{ok(1, 20)}))
      << "the explore copy's samples are dropped";
}

TEST(RoundPaths, SamplesAndDecompositionSortedStablyByOffset) {
  const auto built =
      build_round_paths({window(routing::RoutePath::relay(1), {ok(300, 3), ok(100, 1), lost(300), ok(100, 2)},
                                {{200, 1, 1}, {100, 2, 2}, {200, 3, 3}})},
                        std::nullopt);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].samples, (std::vector<routing::ProbeSample>{ok(100, 1), ok(100, 2), ok(300, 3), lost(300)}));
  std::vector<std::uint32_t> order;
  for (const auto& d : built[0].decomposition) order.push_back(d.relay_rx_to_tx_us);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 1, 3}));
}

TEST(RoundPaths, EgressLatencyUnderThePlannedEgress) {
  control::SessionPlan plan;
  plan.primary.emplace();
  plan.primary->ingress.relay_id = 1;
  plan.primary->egress_relay_id = 100;
  plan.secondary.emplace();
  plan.secondary->ingress.relay_id = 2;
  plan.secondary->egress_relay_id = 100;
  plan.explore.resize(1);
  plan.explore[0].ingress.relay_id = 3;
  plan.explore[0].egress_relay_id = 300;
  const auto built = build_round_paths(
      {window(routing::RoutePath::relay(1), {ok(0, 40'000), ok(1, 10'000), ok(2, 30'000), ok(3, 20'000)}),
       window(routing::RoutePath::relay(2), {ok(0, 7'000)}), window(routing::RoutePath::relay(5), {lost(0)}),
       window(routing::RoutePath::relay(4), {ok(0, 0)}), window(routing::RoutePath::direct(), {ok(0, 1)})},
      window(routing::RoutePath::relay(3), {ok(0, 9'000), ok(0, 8'000), ok(0, 99'000)}));
  const auto map = egress_latency_map(built, plan);
  EXPECT_EQ(map, (std::unordered_map<std::uint32_t, std::uint32_t>{{100, 7'000}, {300, 9'000}, {4, 0}}))
      << "the secondary overwrites the primary's egress; unanswered and direct paths add nothing";
}

TEST(RoundPaths, EndFollowsALateSampleOffset) {
  const auto built = build_round_paths({window(routing::RoutePath::direct(), {ok(31'200, 5)})}, std::nullopt);
  EXPECT_EQ(round_ended_at_ms(1'000, 30'000, built), 32'200u);
  EXPECT_EQ(round_ended_at_ms(1'000, 31'500, built), 32'500u);
}

TEST(RoundPaths, TakingTheRoundEmptiesTheWindowsAndKeepsSixteenLivenessSamples) {
  PathWindows w;
  w.primary.path_id = 1;
  w.primary.window.round = {ok(1, 10)};
  w.primary.window.decomposition = {{1, 2, 3}};
  for (std::uint32_t i = 0; i < 40; ++i) w.primary.window.recent.push_back(ok(i, 1000 + i));
  w.admitted.resize(2);
  w.admitted[0].path_id = 2;
  w.admitted[1].path_id = 3;
  w.admitted[1].window.round = {lost(4)};
  w.direct.round = {ok(5, 50)};
  w.explore.emplace();
  w.explore->path_id = 9;
  w.explore->window.round = {ok(6, 60)};

  const RoundTake t = take_round_windows(w);
  ASSERT_EQ(t.windows.size(), 4u);
  EXPECT_EQ(t.windows[0].path, routing::RoutePath::relay(1));
  EXPECT_EQ(t.windows[0].samples, (std::vector<routing::ProbeSample>{ok(1, 10)}));
  EXPECT_EQ(t.windows[0].decomposition.size(), 1u);
  EXPECT_EQ(t.windows[1].path, routing::RoutePath::relay(2));
  EXPECT_EQ(t.windows[2].samples, (std::vector<routing::ProbeSample>{lost(4)}));
  EXPECT_EQ(t.windows[3].path, routing::RoutePath::direct());
  ASSERT_TRUE(t.explore.has_value());
  EXPECT_EQ(t.explore->path, routing::RoutePath::relay(9));
  EXPECT_EQ(t.explore->samples, (std::vector<routing::ProbeSample>{ok(6, 60)}));

  EXPECT_TRUE(w.primary.window.round.empty());
  EXPECT_TRUE(w.primary.window.decomposition.empty());
  EXPECT_TRUE(w.admitted[1].window.round.empty());
  EXPECT_TRUE(w.direct.round.empty());
  EXPECT_TRUE(w.explore->window.round.empty());
  ASSERT_EQ(w.primary.window.recent.size(), kKeptLivenessSamples);
  EXPECT_EQ(w.primary.window.recent.front(), ok(24, 1024)) << "the newest are kept";

  const auto legs = first_leg_inputs(w);
  ASSERT_EQ(legs.size(), 3u);
  EXPECT_EQ(legs[0].relay_id, 1u);
  EXPECT_EQ(legs[0].liveness.size(), kKeptLivenessSamples);
  EXPECT_EQ(legs[2].relay_id, 3u);
}

TEST(MeasurementRound, DueAfterThirtySecondsOfMonotonicTime) {
  test::HandClock clock;
  MeasurementRound round;
  round.start(clock.mono_now(), clock.unix_ms());
  EXPECT_EQ(round.count(), 1u);
  clock.advance(29'999ms);
  EXPECT_FALSE(round.due(clock.mono_now()));
  clock.advance(1ms);
  EXPECT_TRUE(round.due(clock.mono_now()));
  EXPECT_FALSE(round.due(round.started() - 1s)) << "a clock reading before the start is no time passed";
}

// The control plane's side of the upload, scripted.
class ScriptedApi final : public RoutePolicyApi {
 public:
  enum class Answer { echo, other_round, fail };
  std::deque<std::pair<Answer, std::optional<std::string>>> script;
  std::vector<control::MeasureRequestV3> uploads;

  boost::asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> request_plan(
      routing::SessionRequestV3) override {
    co_return std::unexpected(control::ControlError::with(control::ControlErrorKind::Https, "unused"));
  }
  boost::asio::awaitable<std::expected<control::SessionPlan, control::ControlError>> renew_plan(
      control::RenewRequestV3) override {
    co_return std::unexpected(control::ControlError::with(control::ControlErrorKind::Https, "unused"));
  }
  boost::asio::awaitable<std::expected<void, control::ControlError>> close_session(std::string) override {
    co_return std::expected<void, control::ControlError>();
  }
  boost::asio::awaitable<std::expected<control::MeasureAckV3, control::ControlError>> upload_measurement(
      control::MeasureRequestV3 request) override {
    uploads.push_back(request);
    auto [answer, token] = script.empty() ? std::pair{Answer::echo, std::optional<std::string>()} : script.front();
    if (!script.empty()) script.pop_front();
    if (answer == Answer::fail)
      co_return std::unexpected(control::ControlError::with(control::ControlErrorKind::Https, "connection refused"));
    control::MeasureAckV3 ack;
    ack.round_id = answer == Answer::echo ? request.batch.round_id : std::string(32, '0');
    ack.session_token = token;
    co_return ack;
  }
};

class RoundEnd : public ::testing::Test {
 protected:
  RoundEnd() {
    plan.session_id = "s-1";
    plan.session_token = "tok-0";
    plan.primary.emplace();
    plan.primary->ingress.relay_id = 1;
    plan.primary->egress_relay_id = 100;
    plan.explore.resize(1);
    plan.explore[0].ingress.relay_id = 3;
    plan.explore[0].egress_relay_id = 300;
    target = control::ProbeTargetV3{SocketAddress::v4(198, 51, 100, 7, 7), routing::ProbeMethod::tcp_syn, std::nullopt};
    f.router->install_primary_slot(1, 100, {}, link.link);
    round.start(f.clock.mono_now(), f.clock.unix_ms());
  }
  RoundOutcome end(std::vector<WindowTake> windows, std::optional<WindowTake> explore = std::nullopt,
                   bool with_target = true) {
    RoundEndInput in{with_target ? target : std::nullopt, RoundTake{std::move(windows), std::move(explore)},
                     f.clock.mono_now()};
    auto fut = boost::asio::co_spawn(io, end_measurement_round(api, plan, round, *f.router, std::move(in)),
                                     boost::asio::use_future);
    io.restart();
    io.run();
    return fut.get();
  }
  void traffic(std::size_t destinations, std::size_t bytes) {
    for (std::size_t k = 0; k < destinations; ++k) {
      if (k >= ports.size()) {
        ports.emplace_back(intercept::Ipv4Bytes{203, 0, static_cast<std::uint8_t>(k), 9});
        sinks.push_back(f.open(ports.back()));
      }
      ASSERT_TRUE(sinks[k]->route_flow_packet(payload(1, bytes)));
    }
  }

  RouterFixture f;
  test::MemLink link = mem_link(f.clock);
  std::deque<FlowPort> ports;
  std::vector<std::unique_ptr<RouterFlowSink>> sinks;
  boost::asio::io_context io;
  ScriptedApi api;
  control::SessionPlan plan;
  std::optional<control::ProbeTargetV3> target;
  MeasurementRound round;
};

TEST_F(RoundEnd, EveryThirtySecondsABatchThatPassesTheChecksIsUploaded) {
  const std::uint64_t started_ms = f.clock.unix_ms();
  traffic(40, 10);
  api.script = {{ScriptedApi::Answer::echo, "tok-1"}};
  f.clock.advance(30s);
  ASSERT_TRUE(round.due(f.clock.mono_now()));
  const auto outcome =
      end({window(routing::RoutePath::relay(1), {ok(900, 21'000), lost(400), ok(200, 19'000)}, {{200, 50, 9'000}}),
           window(routing::RoutePath::direct(), {ok(100, 30'000), ok(600, 31'000)})},
          window(routing::RoutePath::relay(3), {ok(300, 44'000)}));
  EXPECT_EQ(outcome, RoundOutcome::accepted);
  ASSERT_EQ(api.uploads.size(), 1u);
  const control::MeasureRequestV3& req = api.uploads[0];
  EXPECT_EQ(req.session_id, "s-1");
  EXPECT_EQ(req.session_token, std::optional<std::string>("tok-0"));
  EXPECT_EQ(plan.session_token, std::optional<std::string>("tok-1"))
      << "the acknowledgement's token replaces the plan's";

  const routing::MeasurementBatchV3& b = req.batch;
  EXPECT_EQ(routing::validate_measurement_batch(b), routing::kBatchValid);
  EXPECT_EQ(b.round_id.size(), 32u);
  EXPECT_TRUE(is_lower_hex(b.round_id));
  EXPECT_EQ(b.method, routing::ProbeMethod::tcp_syn);
  EXPECT_EQ(b.target, target->target);
  EXPECT_EQ(b.started_at_ms, started_ms);
  EXPECT_EQ(b.ended_at_ms, started_ms + 30'000);
  EXPECT_EQ(paths_of(b.paths),
            (std::vector<routing::RoutePath>{routing::RoutePath::relay(1), routing::RoutePath::direct(),
                                             routing::RoutePath::relay(3)}));
  EXPECT_EQ(b.paths[0].samples, (std::vector<routing::ProbeSample>{ok(200, 19'000), lost(400), ok(900, 21'000)}));
  const std::uint64_t answered[] = {2, 2, 1};
  for (std::size_t i = 0; i < b.paths.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(b.paths[i].rtt_hdr.has_value());
    const auto raw = base64_decode(*b.paths[i].rtt_hdr);
    ASSERT_TRUE(raw.has_value());
    const auto hdr = test::decode_hdr(*raw);
    ASSERT_TRUE(hdr.has_value());
    EXPECT_EQ(hdr->total, answered[i]);
    EXPECT_EQ(hdr->highest, 60'000'000u);
  }

  ASSERT_EQ(b.destinations.size(), 32u) << "the busiest 32 of 40";
  for (const routing::DestinationSample& d : b.destinations) {
    EXPECT_EQ(d.egress_id, 100u);
    EXPECT_EQ(d.rpp_p50_us, std::optional<std::uint32_t>(19'000)) << "the primary's median under its egress";
  }
  ASSERT_TRUE(b.product_telemetry.has_value());
  EXPECT_EQ(b.product_telemetry->overlay_bytes, 400u);
}

TEST_F(RoundEnd, TelemetryCountsSinceTheLastRoundAndAnAckOfAnotherRoundIsNotAccepted) {
  traffic(3, 10);
  f.clock.advance(30s);
  ASSERT_EQ(end({window(routing::RoutePath::relay(1), {ok(1, 5'000)})}), RoundOutcome::accepted);
  round.start(f.clock.mono_now(), f.clock.unix_ms());
  EXPECT_EQ(round.count(), 2u);

  log::set_filter(log::Filter(log::Level::debug));
  log::CaptureSink logs;
  traffic(1, 25);
  api.script = {{ScriptedApi::Answer::other_round, "tok-9"}, {ScriptedApi::Answer::fail, std::nullopt}};
  f.clock.advance(31s);
  EXPECT_EQ(end({window(routing::RoutePath::relay(1), {ok(1, 5'000)})}), RoundOutcome::not_accepted);
  const auto mismatch = logs.find("v3 measurement batch not accepted");
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(mismatch->field("error"), std::optional<std::string>("measurement ack mismatch"));
  EXPECT_EQ(plan.session_token, std::optional<std::string>("tok-0")) << "a mismatched ack changes nothing";

  ASSERT_EQ(api.uploads.size(), 2u);
  const routing::MeasurementBatchV3& second = api.uploads[1].batch;
  EXPECT_NE(second.round_id, api.uploads[0].batch.round_id);
  EXPECT_EQ(second.ended_at_ms - second.started_at_ms, 31'000u);
  ASSERT_TRUE(second.product_telemetry.has_value());
  EXPECT_EQ(second.product_telemetry->overlay_bytes, 25u) << "only this round's traffic";
  ASSERT_EQ(second.destinations.size(), 1u);
  EXPECT_EQ(second.destinations[0].bytes, 25u);

  logs.clear();
  EXPECT_EQ(end({window(routing::RoutePath::relay(1), {ok(1, 5'000)})}), RoundOutcome::not_accepted);
  const auto failed = logs.find("v3 measurement batch not accepted");
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->field("error").value_or("").find("connection refused"), std::string::npos);
  log::set_filter(log::Filter(log::Level::info));
}

TEST_F(RoundEnd, NothingIsSentWithoutATargetSamplesOrAValidBatch) {
  f.clock.advance(30s);
  log::CaptureSink logs;
  EXPECT_EQ(end({window(routing::RoutePath::relay(1), {ok(1, 5'000)})}, std::nullopt, false),
            RoundOutcome::no_probe_target);
  EXPECT_EQ(end({window(routing::RoutePath::relay(1), {}), window(routing::RoutePath::direct(), {})}),
            RoundOutcome::no_paths);
  // A split of a probe that was never answered fails the request checks.
  EXPECT_EQ(end({window(routing::RoutePath::relay(1), {lost(1)}, {{1, 2, 3}})}), RoundOutcome::invalid);
  const auto warning = logs.find("skipping invalid v3 measurement batch");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->level, log::Level::warn);
  EXPECT_TRUE(warning->field("err").has_value());
  EXPECT_TRUE(api.uploads.empty());
}

TEST(FirstLegs, MedianOfAnsweredLivenessSamplesAsIfHalfASecondApart) {
  // Seven answers out of order, with losses between them: the nearest-rank median is the fourth, 40 ms.
  const std::vector<routing::ProbeSample> primary = {ok(0, 50'000), lost(1),       ok(2, 10'000),
                                                     ok(3, 70'000), ok(3, 30'000), lost(9),
                                                     ok(4, 20'000), ok(4, 60'000), ok(2, 40'000)};
  const std::vector<routing::ProbeSample> silent = {lost(0), lost(1)};
  const std::vector<routing::ProbeSample> secondary = {ok(7, 1'500)};
  const LivenessTake paths[] = {{1, primary}, {2, silent}, {3, secondary}};
  std::vector<std::pair<std::uint32_t, double>> told;
  const auto legs =
      compute_first_legs(paths, 1'700'000'123'456, [&](std::uint32_t id, double ms) { told.emplace_back(id, ms); });
  ASSERT_TRUE(legs.has_value());
  EXPECT_EQ(*legs, (std::vector<routing::FirstLegSample>{{1'700'000'123'456, 1, 40'000, 7},
                                                         {1'700'000'123'456, 3, 1'500, 1}}));
  EXPECT_EQ(told, (std::vector<std::pair<std::uint32_t, double>>{{1, 40.0}, {3, 1.5}}));

  const LivenessTake none[] = {{2, silent}};
  EXPECT_FALSE(compute_first_legs(none, 1, {}).has_value()) << "relays that never answer keep the old list";
}

}  // namespace
}  // namespace tervik::supervision
