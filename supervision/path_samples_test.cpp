#include "supervision/path_samples.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "supervision/game_destinations.hpp"

namespace tervik::supervision {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kPrimary = 10, kSecondary = 20, kStandby = 30, kExplore = 40;
constexpr std::uint64_t kUnixNow = 1'700'000'000'000;
const MonoTime kRoundStart = MonoTime(1h);

routing::ProbeSample ok_ms(double ms, std::uint32_t offset = 0) {
  return routing::ProbeSample{
      .offset_ms = offset, .rtt_us = static_cast<std::uint32_t>(ms * 1000), .status = routing::SampleStatus::ok};
}
routing::ProbeSample lost(std::uint32_t offset = 0) {
  return routing::ProbeSample{.offset_ms = offset, .status = routing::SampleStatus::timeout};
}

// The primary on eth0, a secondary and a standby on wlan0, and an explore path.
PathWindows session_windows() {
  PathWindows w;
  w.primary = MeasuredPath{.path_id = kPrimary, .role = kRolePrimary, .interface_label = "eth0"};
  w.admitted.push_back(MeasuredPath{.path_id = kSecondary, .role = kRoleSecondary, .interface_label = "wlan0"});
  w.admitted.push_back(MeasuredPath{.path_id = kStandby, .role = kRoleStandby, .interface_label = "wlan0"});
  w.explore = MeasuredPath{.path_id = kExplore, .role = kRoleStandby, .interface_label = "eth0"};
  return w;
}

const PathWindow& window_of(const PathWindows& w, std::uint32_t id, bool explore) {
  if (explore) return w.explore->window;
  if (id == kPrimary) return w.primary.window;
  return id == kSecondary ? w.admitted[0].window : w.admitted[1].window;
}

TEST(PathSamples, BookingAProbeResult) {
  struct Row {
    const char* why;
    std::uint32_t path;
    bool explore;
    bool liveness;
    std::chrono::nanoseconds rtt;
    std::uint8_t reply_status;
    // Expected:
    std::optional<routing::ProbeSample> sample;  // where: recent for liveness probes, round for measurement probes
    bool remembered;                    // fed to the relay latency memory
    std::optional<MultipathNote> note;
    bool split;  // a decomposition sample (offset, value a, value b)
  };
  const auto at = 2500ms;  // the booking comes 2.5 s into the round
  const Row rows[] = {
      {"an answer of exactly 1.5 s is accepted", kPrimary, false, true, 1500ms, 0, ok_ms(1500, 2500), true,
       MultipathNote{0, 1500ms}, false},
      {"1.5 s and 1 ns is a loss", kPrimary, false, true, 1500ms + 1ns, 0, lost(2500), false, MultipathNote{0, {}},
       false},
      {"the secondary is multipath path 1", kSecondary, false, true, 20ms, 0, ok_ms(20, 2500), true,
       MultipathNote{1, 20ms}, false},
      {"a late secondary answer is its loss", kSecondary, false, true, 2s, 0, lost(2500), false, MultipathNote{1, {}},
       false},
      {"a standby is remembered but not multipath", kStandby, false, true, 30ms, 0, ok_ms(30, 2500), true, {}, false},
      {"a liveness answer ignores the reply status", kPrimary, false, true, 12ms, 2, ok_ms(12, 2500), true,
       MultipathNote{0, 12ms}, false},
      {"the explore path touches neither", kExplore, true, true, 40ms, 0, ok_ms(40, 2500), false, {}, false},
      {"a measurement answer carries the relay's split",
       kPrimary,
       false,
       false,
       33ms,
       0,
       ok_ms(33, 2500),
       false,
       {},
       true},
      {"a measurement the relay could not make",
       kSecondary,
       false,
       false,
       33ms,
       3,
       routing::ProbeSample{.offset_ms = 2500, .status = routing::SampleStatus::rate_limited},
       false,
       {},
       false},
      {"its target timed out", kPrimary, false, false, 33ms, 1, lost(2500), false, {}, false},
      {"its target was unavailable",
       kPrimary,
       false,
       false,
       33ms,
       4,
       routing::ProbeSample{.offset_ms = 2500, .status = routing::SampleStatus::responder_unavailable},
       false,
       {},
       false},
      {"an explore measurement", kExplore, true, false, 50ms, 0, ok_ms(50, 2500), false, {}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    PathWindows w = session_windows();
    ProbeLedger ledger;
    RelayEwmaTable memory;
    ledger.record({7, 99},
                  OutstandingProbe{.kind = r.explore ? OutstandingProbe::Kind::Explore : OutstandingProbe::Kind::Relay,
                                   .path_id = r.path,
                                   .sent = kRoundStart,
                                   .liveness = r.liveness});
    const quic::ProbeResult result{.rtt = r.rtt,
                                   .probe_tag = 7,
                                   .sequence = 99,
                                   .relay_rx_to_tx_us = 111,
                                   .egress_rtt_us = 222,
                                   .reply_status = r.reply_status};
    const auto booking = record_measurement(ledger, w, memory, result, kRoundStart, kRoundStart + at, kUnixNow);
    EXPECT_TRUE(booking.known);
    EXPECT_EQ(booking.path_id, r.path);
    EXPECT_FALSE(booking.latency_changed);
    EXPECT_EQ(booking.multipath, r.note);
    EXPECT_EQ(ledger.size(), 0u);

    const PathWindow& pw = window_of(w, r.path, r.explore);
    const auto& list = r.liveness ? pw.recent : pw.round;
    const auto& other = r.liveness ? pw.round : pw.recent;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], *r.sample);
    EXPECT_TRUE(other.empty());
    if (r.split) {
      ASSERT_EQ(pw.decomposition.size(), 1u);
      EXPECT_EQ(pw.decomposition[0].offset_ms, 2500u);
      EXPECT_EQ(pw.decomposition[0].relay_rx_to_tx_us, 111u);
      EXPECT_EQ(pw.decomposition[0].egress_rtt_us, 222u);
    } else {
      EXPECT_TRUE(pw.decomposition.empty());
    }
    // Only the path's own window changed.
    std::size_t filled = w.direct.round.size();
    for (const PathWindow* x : {&w.primary.window, &w.admitted[0].window, &w.admitted[1].window, &w.explore->window}) {
      filled += x->round.size() + x->recent.size();
    }
    EXPECT_EQ(filled, 1u);

    const std::string label = r.path == kPrimary ? "eth0" : "wlan0";
    const RelayEwmaEntry* e = memory.lookup_relay_ewma(r.path, label, kUnixNow);
    EXPECT_EQ(e != nullptr, r.remembered);
    if (e) {
      const double ms = std::chrono::duration<double, std::milli>(r.rtt).count();
      EXPECT_DOUBLE_EQ(e->ewma_ms, ms);
      EXPECT_EQ(e->updated_at_ms, kUnixNow);
    }
    EXPECT_EQ(memory.size(), r.remembered ? 1u : 0u);
  }
}

TEST(PathSamples, UnknownProbesAndClockStepsBookNoSample) {
  PathWindows w = session_windows();
  ProbeLedger ledger;
  RelayEwmaTable memory;
  const quic::ProbeResult unknown{.rtt = 10ms, .probe_tag = 7, .sequence = 1};
  EXPECT_FALSE(record_measurement(ledger, w, memory, unknown, kRoundStart, kRoundStart + 1s, kUnixNow).known);

  // The round start lies after now (the clock stepped): the memory and the multipath state still learn the answer.
  ledger.record({7, 2}, OutstandingProbe{.path_id = kPrimary, .liveness = true});
  const quic::ProbeResult answer{.rtt = 10ms, .probe_tag = 7, .sequence = 2};
  const auto b = record_measurement(ledger, w, memory, answer, kRoundStart, kRoundStart - 1ms, kUnixNow);
  EXPECT_TRUE(b.known);
  EXPECT_EQ(b.multipath, (MultipathNote{0, 10ms}));
  EXPECT_NE(memory.lookup_relay_ewma(kPrimary, "eth0", kUnixNow), nullptr);
  EXPECT_TRUE(w.primary.window.recent.empty());

  // A second result for the same probe is unknown by then.
  EXPECT_FALSE(record_measurement(ledger, w, memory, answer, kRoundStart, kRoundStart + 1s, kUnixNow).known);
}

TEST(PathSamples, ALatencyJumpIsReportedThroughTheBooking) {
  PathWindows w = session_windows();
  ProbeLedger ledger;
  RelayEwmaTable memory;
  const std::chrono::nanoseconds rtts[] = {10ms, 10ms, 10ms, 30ms};
  for (std::uint32_t seq = 1; seq <= 4; ++seq) {
    ledger.record({7, seq}, OutstandingProbe{.path_id = kSecondary, .liveness = true});
    const auto b = record_measurement(ledger, w, memory, {.rtt = rtts[seq - 1], .probe_tag = 7, .sequence = seq},
                                      kRoundStart, kRoundStart, kUnixNow);
    EXPECT_EQ(b.latency_changed, seq == 4) << seq;
  }
}

TEST(PathSamples, RecentSamplesKeepTheNewestSixtyFour) {
  PathWindows w = session_windows();
  for (std::uint32_t i = 0; i < 65; ++i) ASSERT_TRUE(trim_sample_window(w, false, kStandby, true, ok_ms(1, i)));
  const auto& recent = w.admitted[1].window.recent;
  ASSERT_EQ(recent.size(), 64u);
  EXPECT_EQ(recent.front().offset_ms, 1u);
  EXPECT_EQ(recent.back().offset_ms, 64u);

  EXPECT_FALSE(trim_sample_window(w, false, 77, true, ok_ms(1))) << "unknown path";
  EXPECT_FALSE(trim_sample_window(w, true, kPrimary, false, ok_ms(1))) << "not the explore path's id";
  EXPECT_FALSE(trim_sample_window(w, false, kExplore, false, ok_ms(1))) << "the explore path only by its marker";
  EXPECT_TRUE(trim_sample_window(w, true, kExplore, false, ok_ms(1)));
  EXPECT_EQ(w.explore->window.round.size(), 1u);
}

TEST(PathSamples, ExpiredAndUnsentProbes) {
  PathWindows w = session_windows();
  ProbeLedger ledger;
  ledger.record({1, 1}, OutstandingProbe{.path_id = kPrimary, .liveness = true});
  ledger.record({1, 2}, OutstandingProbe{.path_id = kSecondary, .liveness = false});
  ledger.record({1, 3},
                OutstandingProbe{.kind = OutstandingProbe::Kind::Explore, .path_id = kExplore, .liveness = true});
  ledger.record({1, 4}, OutstandingProbe{.path_id = kSecondary, .liveness = true});
  const MonoTime now = kRoundStart + 4s;

  auto b = book_expired_probe(ledger, w, {1, 1}, kRoundStart, now);
  EXPECT_EQ(b.multipath, (MultipathNote{0, {}}));
  EXPECT_EQ(w.primary.window.recent, std::vector{lost(4000)});

  b = book_expired_probe(ledger, w, {1, 2}, kRoundStart, now);
  EXPECT_EQ(b.multipath, std::nullopt) << "a measurement probe says nothing about liveness";
  EXPECT_EQ(w.admitted[0].window.round, std::vector{lost(4000)});

  b = book_expired_probe(ledger, w, {1, 3}, kRoundStart, now);
  EXPECT_EQ(b.multipath, std::nullopt);
  EXPECT_EQ(w.explore->window.recent, std::vector{lost(4000)});

  // Slow mode only forgets the probe.
  b = book_expired_probe(ledger, w, {1, 4}, kRoundStart, now, false);
  EXPECT_TRUE(b.known);
  EXPECT_EQ(b.multipath, std::nullopt);
  EXPECT_TRUE(w.admitted[0].window.recent.empty());
  EXPECT_EQ(ledger.size(), 0u);
  EXPECT_FALSE(book_expired_probe(ledger, w, {1, 4}, kRoundStart, now).known);

  book_unsent_probe(w, false, kStandby, false, kRoundStart, kRoundStart + 10ms);
  const routing::ProbeSample unavailable{.offset_ms = 10, .status = routing::SampleStatus::responder_unavailable};
  EXPECT_EQ(w.admitted[1].window.round, std::vector{unavailable});
}

TEST(PathSamples, DirectResults) {
  struct Row {
    const char* why;
    std::chrono::nanoseconds started_after;  // the round start
    DirectOutcome outcome;
    std::optional<routing::ProbeSample> sample;
  };
  const Row rows[] = {
      {"measured", 1200ms, {DirectOutcome::Kind::Measured, 18'500us}, ok_ms(18.5, 1200)},
      {"too long for 32 bits of microseconds",
       0ms,
       {DirectOutcome::Kind::Measured, std::chrono::microseconds(std::numeric_limits<std::uint32_t>::max()) + 1us},
       routing::ProbeSample{
           .offset_ms = 0, .rtt_us = std::numeric_limits<std::uint32_t>::max(), .status = routing::SampleStatus::ok}},
      {"timed out", 5ms, {DirectOutcome::Kind::TimedOut, {}}, lost(5)},
      {"failed",
       5ms,
       {DirectOutcome::Kind::Failed, {}},
       routing::ProbeSample{.offset_ms = 5, .status = routing::SampleStatus::responder_unavailable}},
      {"started before the round", -1ns, {DirectOutcome::Kind::Measured, 1ms}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    PathWindows w = session_windows();
    EXPECT_EQ(book_direct_result(w, kRoundStart + r.started_after, r.outcome, kRoundStart), r.sample.has_value());
    EXPECT_EQ(w.direct.round, r.sample ? std::vector{*r.sample} : std::vector<routing::ProbeSample>{});
  }
}

// Ten answers whose nearest-rank p50 is 22 ms and p90 40 ms; in this order their mean step is 5 ms.
std::vector<routing::ProbeSample> steady_ten() {
  const double ms[] = {0, 10, 20, 21, 22, 30, 35, 38, 40, 45};
  std::vector<routing::ProbeSample> out;
  for (std::uint32_t i = 0; i < 10; ++i) out.push_back(ok_ms(ms[i], i * 100));
  return out;
}

TEST(PathSamples, ScoresOfAWindow) {
  PathWindow w;
  w.recent = {lost(), lost(), lost()};
  EXPECT_EQ(summarise_path_stats(5, w, 1, false), std::nullopt) << "three samples are too few";
  w.recent.push_back(routing::ProbeSample{.status = routing::SampleStatus::responder_unavailable});
  EXPECT_EQ(summarise_path_stats(5, w, 1, false), std::nullopt) << "an unavailable responder does not count";
  w.recent.push_back(lost());
  EXPECT_EQ(summarise_path_stats(5, w, 1, false),
            (PathScore{.cost_ms = 1500.0, .loss_pct = 100.0, .path_id = 5, .tag = 1}));
  EXPECT_EQ(summarise_path_stats(5, w, 1, true), std::nullopt) << "the round samples are empty";

  // p50 22, p90 40, jitter 5, no loss: cost 0.5 × 22 + 0.5 × 40 + 5 = 36, spread 40 - 22 = 18.
  w.recent = steady_ten();
  const auto recent = summarise_path_stats(5, w, 0, false);
  ASSERT_TRUE(recent);
  EXPECT_DOUBLE_EQ(recent->cost_ms, 36.0);
  EXPECT_DOUBLE_EQ(recent->p50_ms, 22.0);
  EXPECT_DOUBLE_EQ(recent->spread_ms, 18.0);
  EXPECT_DOUBLE_EQ(recent->jitter_ms, 5.0);
  EXPECT_DOUBLE_EQ(recent->loss_pct, 0.0);

  // The same answers as round samples booked out of offset order score the same once sorted by offset.
  w.round = steady_ten();
  std::reverse(w.round.begin(), w.round.end());
  const auto round = summarise_path_stats(5, w, 0, true);
  ASSERT_TRUE(round);
  EXPECT_DOUBLE_EQ(round->cost_ms, 36.0);

  // One loss in eleven: 15 ms per percent on top, and the jitter term dominates the spread when it is larger.
  w.recent = steady_ten();
  w.recent.push_back(lost());
  const auto lossy = summarise_path_stats(5, w, 0, false);
  ASSERT_TRUE(lossy);
  EXPECT_DOUBLE_EQ(lossy->loss_pct, 100.0 / 11.0);
  EXPECT_DOUBLE_EQ(lossy->cost_ms, 36.0 + 15.0 * 100.0 / 11.0);
  // One outlier among ten: percentiles ignore it, the jitter does not, and the spread follows the jitter.
  w.recent.assign(10, ok_ms(20));
  w.recent[5] = ok_ms(200);
  const auto spiky = summarise_path_stats(5, w, 0, false);
  ASSERT_TRUE(spiky);
  EXPECT_DOUBLE_EQ(spiky->jitter_ms, 40.0);
  EXPECT_DOUBLE_EQ(spiky->spread_ms, 40.0);
  EXPECT_DOUBLE_EQ(spiky->cost_ms, 60.0);
}

TEST(PathSamples, MedianOfAnsweredSamples) {
  EXPECT_EQ(median_sample_ms(std::vector{ok_ms(30, 900), ok_ms(10, 5), lost(), ok_ms(20, 0)}), 20.0);
  EXPECT_EQ(median_sample_ms(std::vector{ok_ms(20), ok_ms(10.5)}), 10.5);
  EXPECT_EQ(median_sample_ms(std::vector{lost(), lost()}), std::nullopt);
  EXPECT_EQ(median_sample_ms(std::vector<routing::ProbeSample>{}), std::nullopt);
}

control::PathPlan plan_path(std::uint32_t relay, std::uint32_t egress, std::vector<control::EgressOption> options) {
  control::PathPlan p;
  p.ingress.relay_id = relay;
  p.egress_relay_id = egress;
  p.egress_options = std::move(options);
  return p;
}

TEST(PathSamples, RenewedEgressPairsReachTheRunningPathsWithTheSameRelays) {
  control::SessionPlan renewed;
  renewed.primary = plan_path(1, 100, {{0, 100}, {2, 150}});
  renewed.standby = plan_path(3, 101, {{1, 9}});  // same ingress as a running path, other egress
  renewed.explore = {plan_path(5, 5, {}), plan_path(2, 200, {{1, 201}})};
  control::PathPlan primary = plan_path(1, 100, {{0, 100}});
  control::PathPlan secondary = plan_path(2, 200, {});
  control::PathPlan standby = plan_path(3, 300, {{0, 300}});
  control::PathPlan* running[] = {&primary, &secondary, &standby};

  const auto updates = copy_path_plan(renewed, running);
  EXPECT_EQ(updates, (std::vector<EgressUpdate>{{1, {{0, 100}, {2, 150}}}, {2, {{1, 201}}}}));
  EXPECT_EQ(primary.egress_options, (std::vector<control::EgressOption>{{0, 100}, {2, 150}}));
  EXPECT_EQ(secondary.egress_options, (std::vector<control::EgressOption>{{1, 201}}));
  EXPECT_EQ(standby.egress_options, (std::vector<control::EgressOption>{{0, 300}}));
}

TEST(PathSamples, ProbeTargetPrefixes) {
  control::SessionPlan plan;
  auto target = [](std::optional<SocketAddress> dest) {
    return control::ProbeTargetV3{.target = SocketAddress::v4(9, 9, 9, 9, 7), .destination = dest};
  };
  SocketAddress v6;
  v6.family = SocketAddress::Family::v6;
  v6.ip[0] = 0x20;
  plan.probe_targets = {target(SocketAddress::v4(203, 0, 113, 9, 27015)), target(std::nullopt), target(v6),
                        target(SocketAddress::v4(203, 0, 113, 200, 1)), target(SocketAddress::v4(10, 1, 2, 3, 1))};
  EXPECT_EQ(probe_destination_prefixes(plan), (std::set<Prefix24>{{203, 0, 113}, {10, 1, 2}}));
}

TEST(GameDestinations, PublicPrefixes) {
  GameDestinations d;
  for (const auto& a : {std::array<std::uint8_t, 4>{10, 0, 0, 5},
                        {192, 168, 1, 7},
                        {172, 20, 0, 1},
                        {169, 254, 3, 3},
                        {239, 1, 1, 1},
                        {127, 0, 0, 1},
                        {0, 0, 0, 0},
                        {255, 255, 255, 255},
                        {224, 0, 0, 1}}) {
    d.note(a, 27015);
  }
  EXPECT_TRUE(d.public_destination_prefixes().empty());
  d.note({172, 32, 0, 1}, 1);
  d.note({203, 0, 113, 9}, 2);
  d.note({203, 0, 113, 10}, 3);
  d.note({172, 15, 255, 1}, 4);
  auto prefixes = d.public_destination_prefixes();
  std::sort(prefixes.begin(), prefixes.end());
  EXPECT_EQ(prefixes, (std::vector<Prefix24>{{172, 15, 255}, {172, 32, 0}, {203, 0, 113}}));
}

TEST(GameDestinations, ANewPublicPrefixMovesTheGenerationAndAFullMapCountsOnlyKnownKeys) {
  GameDestinations d;
  struct Step {
    std::array<std::uint8_t, 4> address;
    std::uint64_t generation;
    const char* why;
  };
  const Step steps[] = {{{192, 168, 1, 1}, 0, "private"},
                        {{8, 8, 8, 8}, 1, "public, new /24"},
                        {{8, 8, 8, 9}, 1, "same /24"},
                        {{8, 8, 9, 8}, 2, "another /24"},
                        {{8, 8, 8, 8}, 2, "a known key"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    d.note(s.address, 27015);
    EXPECT_EQ(d.new_prefix_generation(), s.generation);
  }
  for (std::uint16_t port = 1; d.size() < GameDestinations::kMaxDestinations; ++port) d.note({8, 8, 8, 8}, port);
  d.note({9, 9, 9, 9}, 1, 1000);
  EXPECT_EQ(d.size(), 256u) << "the 257th destination is not counted";
  EXPECT_EQ(d.new_prefix_generation(), 3u) << "its new public /24 still counts";
  d.note({8, 8, 8, 8}, 27015, 1000);
  EXPECT_EQ(d.top_destinations()[0], SocketAddress::v4(8, 8, 8, 8, 27015)) << "a known key still counts";
}

TEST(GameDestinations, TheThirtyTwoBusiestFirst) {
  GameDestinations d;
  for (std::uint8_t i = 0; i < 40; ++i) d.note({198, 51, 100, i}, 27015, 100 + i);
  // Equal counts: the lower address, then the lower port.
  d.note({1, 2, 3, 4}, 9, 200);
  d.note({1, 2, 3, 4}, 8, 150);
  d.note({1, 2, 3, 4}, 8, 50);
  d.note({1, 2, 3, 3}, 65535, 200);
  const auto top = d.top_destinations();
  ASSERT_EQ(top.size(), 32u);
  EXPECT_EQ(top[0], SocketAddress::v4(1, 2, 3, 3, 65535));
  EXPECT_EQ(top[1], SocketAddress::v4(1, 2, 3, 4, 8));
  EXPECT_EQ(top[2], SocketAddress::v4(1, 2, 3, 4, 9));
  for (std::size_t i = 3; i < 32; ++i) {
    EXPECT_EQ(top[i], SocketAddress::v4(198, 51, 100, static_cast<std::uint8_t>(39 - (i - 3)), 27015)) << i;
  }
}

}  // namespace
}  // namespace tervik::supervision
