#include "supervision/probe_schedule.hpp"

#include <deque>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/hand_clock.hpp"

namespace tervik::supervision {
namespace {

using namespace std::chrono_literals;
using Kind = ProbeOrder::Kind;

// The supervisor's queue, as far as the schedule sees it: ids come out in order (its pacing is its own).
class ListQueue final : public ProbeQueue {
 public:
  void enqueue(std::uint8_t cls, std::uint32_t id) override {
    classes.push_back(cls);
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  std::optional<std::uint32_t> next(MonoTime) override {
    if (ids.empty()) return std::nullopt;
    const std::uint32_t id = ids.front();
    ids.pop_front();
    return id;
  }
  std::deque<std::uint32_t> ids;
  std::vector<std::uint8_t> classes;
};

constexpr std::uint32_t kPrimary = 10;

struct Session {
  std::vector<std::uint32_t> admitted;
  bool targets = true;
  bool explore = true;
  bool direct = true;
  bool traffic = true;
  StableInputs stable{};
};

TickInputs inputs(const Session& s, MonoTime now) {
  return TickInputs{.now = now,
                    .game_traffic = s.traffic,
                    .primary_id = kPrimary,
                    .admitted_ids = s.admitted,
                    .has_probe_target = s.targets,
                    .explore_running = s.explore,
                    .direct_probe_possible = s.direct,
                    .stable = s.stable};
}

// Runs `ticks` probe ticks 224.5 ms apart and gives the probe each one asked for.
std::vector<std::optional<ProbeOrder>> run(ProbeSchedule& schedule, const Session& s, int ticks, ListQueue& queue,
                                           testing::HandClock& clock) {
  std::vector<std::optional<ProbeOrder>> out;
  for (int i = 0; i < ticks; ++i) {
    out.push_back(schedule.on_tick(inputs(s, clock.mono_now()), queue).probe);
    clock.advance(kProbeTickInterval);
  }
  return out;
}

const std::optional<ProbeOrder> kNone = std::nullopt;
ProbeOrder live(std::size_t path) {
  return {Kind::Liveness, path};
}
ProbeOrder measure(std::size_t path) {
  return {Kind::Measurement, path};
}

TEST(ProbeSchedule, TheNineStepsByWhatTheSessionHas) {
  struct Row {
    const char* why;
    Session session;
    std::vector<std::optional<ProbeOrder>> cycles;  // two turns of the table
  };
  const ProbeOrder explore{Kind::ExploreMeasurement, 0}, direct{Kind::DirectProbe, 0};
  const Row rows[] = {
      {"no backup and no probe target: the relay steps and the explore step probe the primary",
       {.admitted = {}, .targets = false},
       {live(0), kNone, live(0), kNone, live(0), kNone, live(0), kNone, kNone,  //
        live(0), kNone, live(0), kNone, live(0), kNone, live(0), kNone, kNone}},
      {"one backup: step 7 sends nothing and every fourth rotation turn probes the backup",
       {.admitted = {20}},
       {live(0), measure(0), live(0), measure(1), live(0), measure(0), explore, kNone, direct,  //
        live(1), measure(0), live(0), measure(1), live(0), measure(0), explore, kNone, direct}},
      {"two backups take turns in the rotation",
       {.admitted = {20, 30}},
       {live(0), measure(0), live(0), measure(1), live(0), measure(0), explore, measure(2), direct,  //
        live(1), measure(0), live(0), measure(1), live(0), measure(0), explore, measure(2), direct}},
      {"no explore measurement running: its step probes the primary",
       {.admitted = {20}, .explore = false},
       {live(0), measure(0), live(0), measure(1), live(0), measure(0), live(0), kNone, direct,  //
        live(1), measure(0), live(0), measure(1), live(0), measure(0), live(0), kNone, direct}},
      {"no direct probe when the target is not IPv4 or the interface may not be used",
       {.admitted = {20}, .direct = false},
       {live(0), measure(0), live(0), measure(1), live(0), measure(0), explore, kNone, kNone,  //
        live(1), measure(0), live(0), measure(1), live(0), measure(0), explore, kNone, kNone}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    testing::HandClock clock;
    ListQueue queue;
    ProbeSchedule schedule(500ms, true, 1);
    EXPECT_EQ(run(schedule, r.session, 18, queue, clock), r.cycles);
    EXPECT_EQ(schedule.tick_counter(), 18u);
  }
  // Six turns of the rotation with two backups: primary three times, then backup 1; three more, then backup 2.
  testing::HandClock clock;
  ListQueue queue;
  ProbeSchedule schedule(500ms, true, 1);
  std::vector<std::size_t> rotation;
  for (int i = 0; i < 9 * 3; ++i) {
    const TickPlan p = schedule.on_tick(inputs(Session{.admitted = {20, 30}}, clock.mono_now()), queue);
    if (p.step && kProbeSchedule[*p.step].kind == StepKind::RelayProbe) rotation.push_back(p.probe->path);
    clock.advance(kProbeTickInterval);
  }
  EXPECT_EQ(rotation, (std::vector<std::size_t>{0, 0, 0, 1, 0, 0, 0, 2, 0}));
}

TEST(ProbeSchedule, WhatFollowsTheProbeInActiveMode) {
  testing::HandClock clock;
  ListQueue queue;
  ProbeSchedule schedule(500ms, true, 1);
  for (std::size_t step = 0; step < 9; ++step) {
    SCOPED_TRACE(step);
    const TickPlan p = schedule.on_tick(inputs(Session{.admitted = {20}, .direct = false}, clock.mono_now()), queue);
    EXPECT_TRUE(p.active);
    EXPECT_TRUE(p.step_taken);
    EXPECT_EQ(p.step, step);
    EXPECT_FALSE(p.cut_recent);
    // The direct step with nothing to start ends the tick at once; every other step is followed by both.
    EXPECT_EQ(p.expire, step != 8);
    EXPECT_EQ(p.round_end_check, step != 8);
    clock.advance(kProbeTickInterval);
  }
}

TEST(ProbeSchedule, SlowModeProbesEveryNinthTickInTurn) {
  testing::HandClock clock;
  ListQueue queue;
  ProbeSchedule schedule(500ms, false, 1);
  Session quiet{.admitted = {20, 30}, .traffic = false};
  std::vector<std::pair<int, std::size_t>> probed;
  for (int tick = 1; tick <= 36; ++tick) {
    const TickPlan p = schedule.on_tick(inputs(quiet, clock.mono_now()), queue);
    EXPECT_FALSE(p.active);
    EXPECT_FALSE(p.new_round);
    EXPECT_FALSE(p.round_end_check);
    EXPECT_EQ(p.probe.has_value(), p.expire);
    EXPECT_EQ(p.probe.has_value(), p.cut_recent);
    if (p.probe) {
      EXPECT_EQ(p.probe->kind, Kind::Liveness);
      probed.emplace_back(tick, p.probe->path);
    }
    clock.advance(kProbeTickInterval);
  }
  EXPECT_EQ(probed, (std::vector<std::pair<int, std::size_t>>{{9, 1}, {18, 2}, {27, 0}, {36, 1}}));
  // Slow mode takes nothing from the targeted queue.
  (void)schedule.on_latency_change(20, clock.mono_now(), queue);
  for (int tick = 0; tick < 9; ++tick) (void)schedule.on_tick(inputs(quiet, clock.mono_now()), queue);
  EXPECT_EQ(queue.ids.size(), 1u);
}

TEST(ProbeSchedule, ARoundBeginsWhenGameTrafficStarts) {
  testing::HandClock clock;
  ListQueue queue;
  struct Step {
    bool traffic;
    bool new_round;
  };
  const Step started_quiet[] = {{false, false}, {true, true}, {true, false}, {false, false}, {true, true}};
  ProbeSchedule a(500ms, false, 1);
  for (const Step& s : started_quiet) {
    EXPECT_EQ(a.on_tick(inputs(Session{.traffic = s.traffic}, clock.mono_now()), queue).new_round, s.new_round);
  }
  // Traffic already flowing at start-up: the supervisor began the round itself.
  ProbeSchedule b(500ms, true, 1);
  EXPECT_FALSE(b.on_tick(inputs(Session{}, clock.mono_now()), queue).new_round);
}

TEST(ProbeSchedule, ALatencyJumpEarnsFourTargetedProbesOncePerTenSeconds) {
  testing::HandClock clock;
  ListQueue queue;
  ProbeSchedule schedule(500ms, true, 1);
  Session s{.admitted = {20, 30}};
  EXPECT_TRUE(schedule.on_latency_change(30, clock.mono_now(), queue));
  EXPECT_TRUE(schedule.targeted_budget_left());
  EXPECT_FALSE(schedule.on_latency_change(30, clock.mono_now() + 9999ms, queue)) << "again within 10 s";
  EXPECT_EQ(queue.classes, std::vector<std::uint8_t>{kTargetedProbeClass});

  // The relay steps (0, 2, 4 of each turn) serve the queue first: four probes of backup 2, then the rotation
  // resumes where it was.
  std::vector<std::size_t> relay_steps;
  for (int i = 0; i < 18; ++i) {
    const TickPlan p = schedule.on_tick(inputs(s, clock.mono_now()), queue);
    if (kProbeSchedule[*p.step].kind == StepKind::RelayProbe) relay_steps.push_back(p.probe->path);
    clock.advance(kProbeTickInterval);
  }
  EXPECT_EQ(relay_steps, (std::vector<std::size_t>{2, 2, 2, 2, 0, 0}));
  EXPECT_FALSE(schedule.targeted_budget_left());
  EXPECT_TRUE(queue.ids.empty());

  // Ten seconds after the grant the relay may earn targeted probes again.
  clock.advance(10s - 18 * kProbeTickInterval);
  EXPECT_TRUE(schedule.on_latency_change(30, clock.mono_now(), queue));
  // A queued id the session no longer has falls through to the rotation.
  queue.ids.push_front(99);
  const TickPlan p = schedule.on_tick(inputs(s, clock.mono_now()), queue);
  EXPECT_EQ(p.step, 0u);
  EXPECT_EQ(p.probe, live(0));
  EXPECT_EQ(queue.ids, std::deque<std::uint32_t>{30});
}

TEST(ProbeSchedule, TargetedProbesThroughQueuesThatPickWithTheirClass) {
  struct Pick {
    std::uint32_t path_id;
    std::uint8_t probe_class;
  };
  struct ClassQueues {
    void enqueue(std::uint8_t cls, std::uint32_t id) { picks.push_back({id, cls}); }
    std::optional<Pick> next(MonoTime) {
      if (picks.empty()) return std::nullopt;
      const Pick p = picks.front();
      picks.erase(picks.begin());
      return p;
    }
    std::vector<Pick> picks;
  } queues;
  ProbeQueueOver<ClassQueues> queue(queues);
  testing::HandClock clock;
  ProbeSchedule schedule(500ms, true, 1);
  ASSERT_TRUE(schedule.on_latency_change(20, clock.mono_now(), queue));
  ASSERT_EQ(queues.picks.size(), 1u);
  EXPECT_EQ(queues.picks[0].probe_class, kTargetedProbeClass);
  EXPECT_EQ(schedule.on_tick(inputs(Session{.admitted = {20}}, clock.mono_now()), queue).probe, live(1));
  EXPECT_EQ(queues.picks.size(), 1u) << "three probes still to go";
}

TEST(ProbeSchedule, TheFirstSequenceNumberIsOne) {
  ProbeSchedule schedule(500ms, false, 0xABCD);
  EXPECT_EQ(schedule.next_probe_key(), (quic::ProbeKey{0xABCD, 1}));
  EXPECT_EQ(schedule.next_probe_key(), (quic::ProbeKey{0xABCD, 2}));
}

StableInputs steady(MonoTime now) {
  return StableInputs{.round_ended = true,
                      .direct_has_round_sample = true,
                      .last_switch = now - kStableAfterSwitch,
                      .primary = PathScore{.p50_ms = 20, .loss_pct = 0, .jitter_ms = 1.99}};
}

TEST(ProbeSchedule, StableModeStretchesTheStepsWhileThePrimaryIsSteady) {
  testing::HandClock clock;
  ListQueue queue;
  ProbeSchedule schedule(500ms, true, 1);
  Session s{.admitted = {20}};
  s.stable = steady(clock.mono_now());
  // Ticks at 0, 224.5, 449, 673.5, 898, 1122.5 ms: steps at 0, 673.5 (the first past 500 ms) and 1347 ms.
  std::vector<bool> taken;
  for (int i = 0; i < 7; ++i) {
    const TickPlan p = schedule.on_tick(inputs(s, clock.mono_now()), queue);
    EXPECT_TRUE(schedule.stable());
    EXPECT_EQ(schedule.step_interval(), 500ms);
    // A skipped step still scans for expired probes and checks the round's end.
    EXPECT_TRUE(p.expire);
    EXPECT_TRUE(p.round_end_check);
    EXPECT_EQ(p.probe.has_value(), p.step_taken);
    taken.push_back(p.step_taken);
    clock.advance(kProbeTickInterval);
  }
  EXPECT_EQ(taken, (std::vector<bool>{true, false, false, true, false, false, true}));
  EXPECT_EQ(schedule.tick_counter(), 3u);
}

TEST(ProbeSchedule, TheStableIntervalSettingIsReadClampedAndSpacesTheStableSteps) {
  struct Row {
    std::optional<std::string> value;
    std::chrono::milliseconds interval;
    std::vector<bool> steps;  // taken on ticks 224.5 ms apart, from the first
  };
  const std::vector<bool> every_tick(16, true);
  const auto every = [](int n) {
    std::vector<bool> v(16, false);
    for (std::size_t i = 0; i < v.size(); i += static_cast<std::size_t>(n)) v[i] = true;
    return v;
  };
  const Row rows[] = {
      {std::nullopt, 500ms, every(3)},
      {"+750", 750ms, every(4)},  // 0, 898, 1796 ms: the first ticks past 750 ms each time
      {" 3000 ", 3000ms, every(14)},
      {"10000", 3000ms, every(14)},
      {"100", 222ms, every_tick},  // never longer than the normal step: no stable mode
      {"0", 222ms, every_tick},
      {"-5", 500ms, every(3)},
      {"abc", 500ms, every(3)},
      {"99999999999999999999", 500ms, every(3)},
      {"", 500ms, every(3)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value.value_or("(unset)"));
    MapEnvironment env;
    if (r.value) {
      ASSERT_TRUE(env.set("TERVIK_STABLE_PROBE_INTERVAL_MS", *r.value));
    }
    const auto interval = stable_probe_interval(env);
    EXPECT_EQ(interval, r.interval);
    testing::HandClock clock;
    ListQueue queue;
    ProbeSchedule schedule(interval, true, 1);
    Session s{.admitted = {20}};
    s.stable = steady(clock.mono_now());
    std::vector<bool> taken;
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
      taken.push_back(schedule.on_tick(inputs(s, clock.mono_now()), queue).step_taken);
      clock.advance(kProbeTickInterval);
    }
    EXPECT_EQ(taken, r.steps);
  }
}

TEST(ProbeSchedule, AnyUnmetConditionKeepsTheNormalStep) {
  struct Row {
    const char* why;
    void (*spoil)(StableInputs&, MonoTime now);
  };
  const Row rows[] = {
      {"no round ended yet", [](StableInputs& s, MonoTime) { s.round_ended = false; }},
      {"no direct sample", [](StableInputs& s, MonoTime) { s.direct_has_round_sample = false; }},
      // The four ticks below span 0.9 s: still short of 30 s since the switch.
      {"switched 29 s ago", [](StableInputs& s, MonoTime now) { s.last_switch = now - 29s; }},
      {"a switch stamped in the future", [](StableInputs& s, MonoTime now) { s.last_switch = now + 1s; }},
      {"jitter of 2 ms", [](StableInputs& s, MonoTime) { s.primary->jitter_ms = 2.0; }},
      {"some loss", [](StableInputs& s, MonoTime) { s.primary->loss_pct = 0.1; }},
      {"no score for the primary", [](StableInputs& s, MonoTime) { s.primary.reset(); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    testing::HandClock clock;
    ListQueue queue;
    ProbeSchedule schedule(500ms, true, 1);
    Session s;
    s.stable = steady(clock.mono_now());
    r.spoil(s.stable, clock.mono_now());
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(schedule.on_tick(inputs(s, clock.mono_now()), queue).step_taken);
      EXPECT_FALSE(schedule.stable());
      EXPECT_EQ(schedule.step_interval(), kScheduleStepInterval);
      clock.advance(kProbeTickInterval);
    }
  }
  // Steady, but a targeted budget is left.
  testing::HandClock clock;
  ListQueue queue;
  ProbeSchedule schedule(500ms, true, 1);
  Session s{.admitted = {20}};
  s.stable = steady(clock.mono_now());
  (void)schedule.on_latency_change(77, clock.mono_now(), queue);
  (void)schedule.on_tick(inputs(s, clock.mono_now()), queue);
  EXPECT_FALSE(schedule.stable());
  // And an interval no longer than the normal step never counts as stable.
  ProbeSchedule short_interval(kStableIntervalMin, true, 1);
  (void)short_interval.on_tick(inputs(s, clock.mono_now()), queue);
  EXPECT_FALSE(short_interval.stable());
}

TEST(ProbeSchedule, TheProbeTargetFollowsTheGameEndpoint) {
  auto target = [](std::uint8_t last, std::optional<SocketAddress> dest) {
    return control::ProbeTargetV3{.target = SocketAddress::v4(198, 51, 100, last, 7), .destination = dest};
  };
  const SocketAddress game = SocketAddress::v4(203, 0, 113, 9, 27015);
  const std::vector<control::ProbeTargetV3> targets = {
      target(1, std::nullopt), target(2, SocketAddress::v4(203, 0, 113, 9, 27016)), target(3, game), target(4, game)};
  const std::vector<SocketAddress> endpoints = {game, SocketAddress::v4(203, 0, 113, 10, 1)};

  auto picked = select_probe_target(endpoints, targets);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->index, 2u);
  EXPECT_EQ(picked->target, targets[2]);
  // Only the first endpoint counts; no match and no endpoint both give the first target.
  EXPECT_EQ(select_probe_target(std::vector{endpoints[1], game}, targets)->index, 0u);
  EXPECT_EQ(select_probe_target({}, targets)->index, 0u);
  EXPECT_EQ(select_probe_target(endpoints, {}), std::nullopt);
}

}  // namespace
}  // namespace tervik::supervision
