#include "intercept/datapath_stats.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tervik::intercept {
namespace {

using namespace std::chrono_literals;

TEST(DatapathStats, SummaryFigures) {
  struct Row {
    std::vector<std::uint64_t> samples;
    ipc::LatencySummary expected;
  };
  const Row rows[] = {
      {{}, {0, 0, 0, 0, 0}},
      {{1500}, {1, 1.5, 1.5, 1.5, 1.5}},
      {{1'234'567}, {1, 1234.9, 1234.9, 1234.9, 1234.9}},  // top of 1,233,920..1,234,943
      {{0}, {1, 0, 0, 0, 0}},                               // counted as 1 ns
      {{90'000'000'000}, {1, 60028878.8, 60028878.8, 60028878.8, 60028878.8}},
      {{1000, 2000, 3000, 4000}, {4, 2.0, 4.0, 4.0, 4.0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.samples.empty() ? 0 : r.samples[0]);
    LockedHistogram h;
    record_latency_samples(h, r.samples);
    EXPECT_EQ(summarise_locked(h), r.expected);
  }
}

TEST(DatapathStats, StageValuesOfOnePacket) {
  // 10 MHz ticks: one tick is 100 ns.
  StageSamples s(4);
  record_routed_stages(s, /*c=*/100, /*w=*/110, /*b=*/112, /*e=*/120, 10'000'000);
  record_passthrough_stages(s, /*c=*/200, /*w=*/150, /*b=*/210, /*e=*/205, /*sent_ns=*/7000, 10'000'000);
  EXPECT_EQ(s.lists[kCaptureToWake], (std::vector<std::uint64_t>{1000, 0}));  // wake before capture counts as capture
  EXPECT_EQ(s.lists[kWakeToBatch], (std::vector<std::uint64_t>{200, 1000}));
  EXPECT_EQ(s.lists[kBatchToRouted], (std::vector<std::uint64_t>{800, 0}));  // negative gives 0
  EXPECT_EQ(s.lists[kRoutedToSent], (std::vector<std::uint64_t>{0, 7000}));
  EXPECT_EQ(s.lists[kWakeToRouted], (std::vector<std::uint64_t>{1000, 500}));

  StageHistograms h;
  merge_stage_samples(h, s);
  EXPECT_EQ(summarise_stages(h).routed_to_sent.count, 2u);
  StageSamples first_empty(4);
  first_empty.lists[kWakeToBatch].push_back(5);
  merge_stage_samples(h, first_empty);  // ignored as a whole
  EXPECT_EQ(summarise_stages(h).wake_to_batch.count, 2u);
}

TEST(DatapathStats, FlushMovesAndEmptiesPendingSamples) {
  GameStats g(7, MonoTime{});
  std::vector<std::uint64_t> latency{5, 6};
  StageSamples stages(4);
  record_routed_stages(stages, 1, 1, 1, 1, 10'000'000);
  flush_game_samples(latency, stages, g);
  EXPECT_TRUE(latency.empty());
  EXPECT_TRUE(stages.lists[kWakeToRouted].empty());
  EXPECT_EQ(summarise_locked(g.latency).count, 2u);
  EXPECT_EQ(summarise_stages(g.stages).capture_to_wake.count, 1u);
}

TEST(DatapathStats, DerivedFields) {
  EXPECT_EQ(average_batch(10, 3), 3.33);
  EXPECT_EQ(average_batch(2, 3), 0.67);
  EXPECT_EQ(average_batch(10, 0), 0);
  const MonoTime t0{std::chrono::seconds(100)};
  EXPECT_EQ(uptime_ms(t0, t0 + 2s + 345678us), 2345u);
  EXPECT_EQ(uptime_ms(t0 + 1s, t0), 0u);

  GameCounters g;
  DatapathCounters d;
  g.flows = 3;
  g.overlay_flows = 5;
  g.fixed_egress_drops = 1;
  g.reinject_errors = 2;
  g.reply_queue_full = 3;
  g.reply_inject_errors = 4;
  g.packets = 10;
  g.batches = 3;
  d.handle_swaps = 9;
  LockedHistogram lat;
  StageHistograms st;
  const ipc::DatapathStats r = build_game_record(42, 17, g, d, lat, st);
  EXPECT_EQ(r.pid, 42u);
  EXPECT_EQ(r.uptime_ms, 17u);
  EXPECT_EQ(r.sticky_direct_flows, 0u);
  EXPECT_EQ(r.drops_total, 10u);
  EXPECT_EQ(r.avg_batch, 3.33);
  EXPECT_EQ(r.handle_swaps, 9u);
  EXPECT_EQ(r.gates, 0u);
  g.flows = 8;
  EXPECT_EQ(build_game_record(42, 0, g, d, lat, st).sticky_direct_flows, 3u);
}

TEST(DatapathStats, CollectorsFollowLiveDatapaths) {
  EXPECT_FALSE(collect_capture_stats().has_value());
  EXPECT_TRUE(collect_datapath_stats().empty());

  const MonoTime t0{std::chrono::seconds(10)};
  auto d = std::make_shared<DatapathShared>(t0);
  d->counters.packets = 10;
  d->counters.batches = 4;
  d->stats[30] = std::make_shared<GameStats>(30, t0 + 1s);
  d->stats[20] = std::make_shared<GameStats>(20, t0);
  d->stats[30]->counters.packets = 5;
  register_datapath(d);

  const auto capture = collect_capture_stats(t0 + 3s);
  ASSERT_TRUE(capture.has_value());
  EXPECT_EQ(capture->uptime_ms, 3000u);
  EXPECT_EQ(capture->avg_batch, 2.5);
  const auto games = collect_datapath_stats(t0 + 3s);
  ASSERT_EQ(games.size(), 2u);
  EXPECT_EQ(games[0].pid, 20u);
  EXPECT_EQ(games[1].pid, 30u);
  EXPECT_EQ(games[1].uptime_ms, 2000u);
  EXPECT_EQ(snapshot_game_stats(*d, 30, t0 + 3s)->packets, 5u);
  EXPECT_FALSE(snapshot_game_stats(*d, 31, t0).has_value());

  // A stopped datapath still referenced elsewhere stays listed until its last reference goes.
  d->running = false;
  auto other_owner = d;
  d.reset();
  EXPECT_TRUE(collect_capture_stats().has_value());
  other_owner.reset();
  EXPECT_FALSE(collect_capture_stats().has_value());
  EXPECT_TRUE(live_datapaths().empty());
}

}  // namespace
}  // namespace tervik::intercept
