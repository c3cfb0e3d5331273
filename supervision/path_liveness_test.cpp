#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "supervision/router_test_support.hpp"
#include "testing/wait.hpp"

namespace tervik::supervision::test {
namespace {

using namespace std::chrono_literals;

bool closed_with(const MemLink& l, std::string_view reason) {
  return l.conn->closed && l.conn->closed->text.find(reason) != std::string::npos;
}

TEST(PathLiveness, SilenceThresholdsByRole) {
  struct Row {
    std::chrono::milliseconds silence;
    std::uint8_t role;
    PathLiveness state;
  };
  const Row rows[] = {
      {490ms, kRolePrimary, PathLiveness::Fresh},     {500ms, kRolePrimary, PathLiveness::Suspect},
      {799ms, kRoleSecondary, PathLiveness::Suspect}, {800ms, kRoleSecondary, PathLiveness::Lost},
      {1499ms, kRoleStandby, PathLiveness::Fresh},    {1500ms, kRoleStandby, PathLiveness::Suspect},
      {2499ms, kRoleStandby, PathLiveness::Suspect},  {2500ms, kRoleStandby, PathLiveness::Lost},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::format("{} ms role {}", r.silence.count(), r.role));
    EXPECT_EQ(judge_path_silence(r.silence, r.role), r.state);
  }
}

// One liveness tick: the clock moves, the named links receive something, the check runs.
struct Tick {
  std::chrono::milliseconds advance;
  bool primary_hears;
  bool secondary_hears;
  bool primary_not_fresh;
  bool primary_closed;
  std::uint64_t all_silent;
  const char* why;
};

void run_ticks(RouterFixture& f, MemLink& a, MemLink& b, std::span<const Tick> ticks) {
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    const Tick& t = ticks[i];
    SCOPED_TRACE(fmt::format("tick {}: {}", i, t.why));
    f.clock.advance(t.advance);
    if (t.primary_hears) a.conn->received += 1;
    if (t.secondary_hears) b.conn->received += 1;
    f.router->check_path_liveness(f.clock.mono_now());
    EXPECT_EQ(closed_with(a, "liveness_timeout"), t.primary_closed);
    if (!t.primary_closed) {
      EXPECT_EQ(f.router->slot_not_fresh(SlotIndex::Primary), t.primary_not_fresh);
    }
    EXPECT_EQ(f.counters().liveness_all_silent, t.all_silent);
  }
}

TEST(PathLiveness, SilentPrimaryIsSuspectThenClosedAndReplaced) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  auto b = mem_link(f.clock, kRoleSecondary);
  f.router->install_primary_slot(1, 100, {}, a.link);
  f.router->install_secondary_slot(2, 100, {}, b.link);
  const Tick ticks[] = {
      {490ms, false, true, false, false, 0, "0.49 s of silence: fresh"},
      {10ms, false, true, true, false, 0, "0.5 s: suspect"},
      {290ms, false, true, true, false, 0, "0.79 s: still suspect"},
      {10ms, false, true, true, true, 0, "0.8 s: lost, the secondary was heard later: closed"},
  };
  run_ticks(f, a, b, ticks);
  EXPECT_EQ(f.counters().liveness_failures, 1u);
  EXPECT_EQ(f.router->slot_ids(SlotIndex::Primary)->first, 2u) << "the secondary was promoted in the same tick";
  EXPECT_EQ(f.counters().ingress_failovers, 1u);
}

TEST(PathLiveness, AllPathsSilentClosesNothingAndHoldsOffAfterwards) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  auto b = mem_link(f.clock, kRoleSecondary);
  f.router->install_primary_slot(1, 100, {}, a.link);
  f.router->install_secondary_slot(2, 100, {}, b.link);
  const Tick ticks[] = {
      {900ms, false, false, true, false, 1, "both lost together: all silent, counted once"},
      {100ms, false, false, true, false, 1, "still silent: not counted again"},
      {100ms, false, true, true, false, 1, "the secondary comes back: hold-off starts"},
      {2300ms, false, true, true, false, 1, "2.3 s into the hold-off: the lost primary stays"},
      {200ms, false, true, true, true, 1, "hold-off over: the primary is closed"},
  };
  run_ticks(f, a, b, ticks);
  EXPECT_EQ(f.counters().liveness_failures, 1u);
}

TEST(PathLiveness, SingleLostPathIsNeverClosed) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  auto unused = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {}, a.link);
  const Tick ticks[] = {
      {5s, false, false, true, false, 1, "one path, lost: all silent"},
      {5s, false, false, true, false, 1, "still not closed"},
  };
  run_ticks(f, a, unused, ticks);
}

TEST(PathLiveness, StandbyAdmittedSecondaryUsesSlowThresholdsUntilItIsPrimary) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  auto b = mem_link(f.clock, kRoleStandby);
  f.router->install_primary_slot(1, 100, {}, a.link);
  f.router->install_secondary_slot(2, 100, {}, b.link);
  f.clock.advance(1s);
  a.conn->received += 1;
  f.router->check_path_liveness(f.clock.mono_now());
  EXPECT_FALSE(f.router->slot_not_fresh(SlotIndex::Secondary)) << "1 s of silence is fresh for a standby link";
  EXPECT_FALSE(b.conn->closed.has_value());
  // The same link in the primary slot is judged as a primary.
  f.router->install_primary_slot(2, 100, {}, b.link);
  f.clock.advance(500ms);
  f.router->check_path_liveness(f.clock.mono_now());
  EXPECT_TRUE(f.router->slot_not_fresh(SlotIndex::Primary));
}

// While every path is fresh the check sleeps until the first could turn suspect, so it takes a path's silence from
// when its connection last heard anything, not from when the check noticed.
TEST(PathLiveness, NextCheckIsWhenTheFirstFreshPathCouldTurnSuspect) {
  RouterFixture f;
  EXPECT_FALSE(f.router->check_path_liveness(f.clock.mono_now()).has_value()) << "no path: nothing to watch";
  auto a = mem_link(f.clock);
  auto b = mem_link(f.clock, kRoleStandby);
  const MonoTime t0 = f.clock.mono_now();
  f.router->install_primary_slot(1, 100, {}, a.link);
  f.router->install_secondary_slot(2, 100, {}, b.link);
  struct Step {
    std::chrono::milliseconds advance;
    std::optional<std::chrono::milliseconds> primary_heard_ago, secondary_heard_ago;  // none: nothing new
    // From t0.
    std::chrono::milliseconds due;
    bool primary_not_fresh;
    const char* why;
  };
  const Step steps[] = {
      {0ms, {}, {}, 500ms, false, "both just placed: the primary turns suspect first"},
      {400ms, 300ms, {}, 600ms, false, "the primary heard 0.3 s ago: 0.5 s after that"},
      {100ms, {}, 50ms, 600ms, false, "the standby's news moves nothing: its own turn is 1.5 s after it"},
      {100ms, {}, {}, 700ms, true, "0.5 s of silence: suspect, looked at again every 0.1 s"},
      {100ms, 0ms, {}, 1200ms, false, "heard again: fresh, the next turn 0.5 s on"},
      {900ms, 0ms, {}, 1950ms, false, "both heard lately: the standby's turn, 1.5 s after its news, comes first"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    f.clock.advance(s.advance);
    if (s.primary_heard_ago) {
      a.conn->received += 1;
      a.conn->received_age = *s.primary_heard_ago;
    }
    if (s.secondary_heard_ago) {
      b.conn->received += 1;
      b.conn->received_age = *s.secondary_heard_ago;
    }
    EXPECT_EQ(f.router->check_path_liveness(f.clock.mono_now()), std::optional<MonoTime>(t0 + s.due));
    EXPECT_EQ(f.router->slot_not_fresh(SlotIndex::Primary), s.primary_not_fresh);
  }
}

// With no path the pacing task sleeps for its one-second upkeep; a path placed meanwhile must not wait for that.
TEST(PathLiveness, PlacingAPathWakesTheSleepingCheck) {
  HandClock clock;
  boost::asio::io_context io;
  RouterSetup setup;
  setup.executor = io.get_executor();
  setup.clock = &clock;
  auto [router, pacing] = create_session_router(std::move(setup));
  (void)testing::run_until_idle(io);  // the first pass finds no path and sleeps
  auto a = mem_link(clock);
  router->install_primary_slot(1, 100, {}, a.link);
  clock.advance(600ms);  // the silent path is past suspect before any pass has seen it
  (void)testing::run_until_idle(io);
  EXPECT_TRUE(router->slot_not_fresh(SlotIndex::Primary)) << "judged by the pass its placement woke";
  router->close_router_state();
  pacing.reset();
  (void)testing::run_until_idle(io);
}

TEST(PathLiveness, LostSecondaryIsClosedWhileThePrimaryKeepsReceiving) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  auto b = mem_link(f.clock, kRoleSecondary);
  f.router->install_primary_slot(1, 100, {}, a.link);
  f.router->install_secondary_slot(2, 100, {}, b.link);
  f.clock.advance(800ms);
  a.conn->received += 1;
  f.router->check_path_liveness(f.clock.mono_now());
  EXPECT_TRUE(closed_with(b, "liveness_timeout"));
  EXPECT_FALSE(a.conn->closed.has_value());
  EXPECT_EQ(f.router->slot_ids(SlotIndex::Secondary)->first, 2u) << "the supervisor empties the slot, not the check";
}

TEST(PeerDraining, PrimaryMovesToASecondaryWithItsEgress) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  auto b = mem_link(f.clock, kRoleSecondary, 7);
  f.router->install_primary_slot(1, 100, {}, a.link);
  f.router->install_secondary_slot(2, 100, {}, b.link);
  const auto g = f.router->route_generation();
  f.router->handle_peer_draining(1);
  EXPECT_EQ(f.router->slot_ids(SlotIndex::Primary)->first, 2u);
  EXPECT_FALSE(f.router->slot_ids(SlotIndex::Secondary).has_value());
  const auto c = f.counters();
  EXPECT_EQ(c.drain_notices, 1u);
  EXPECT_EQ(c.drain_migrations, 1u);
  EXPECT_EQ(c.ingress_failovers, 1u);
  EXPECT_EQ(f.router->relay_flow_budget(), 7);
  EXPECT_TRUE(closed_with(a, "peer_draining")) << "no bound flow: closed at once";
  EXPECT_GT(f.router->route_generation(), g);
}

TEST(PeerDraining, NoticesThatMoveNothing) {
  struct Row {
    std::uint32_t secondary_egress;
    std::uint32_t notice_path;
    bool primary_marked;
    bool secondary_marked;
    bool secondary_kept;
    bool secondary_closed;
    const char* why;
  };
  const Row rows[] = {
      {200, 1, true, false, true, false, "other egresses and no bound flow: the primary stays, marked"},
      {2, 2, false, true, true, false, "a direct secondary whose relay drains stays, marked"},
      {200, 2, false, false, false, true, "a secondary through another relay is removed and closed"},
      {200, 77, false, false, true, false, "unknown path: nothing but the generation"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    RouterFixture f;
    auto a = mem_link(f.clock);
    auto b = mem_link(f.clock, kRoleSecondary);
    f.router->install_primary_slot(1, 100, {}, a.link);
    f.router->install_secondary_slot(2, r.secondary_egress, {}, b.link);
    const auto g = f.router->route_generation();
    f.router->handle_peer_draining(r.notice_path);
    f.router->handle_peer_draining(r.notice_path);
    EXPECT_EQ(f.router->slot_draining(SlotIndex::Primary), r.primary_marked);
    EXPECT_EQ(f.router->slot_draining(SlotIndex::Secondary), r.secondary_marked);
    EXPECT_EQ(f.router->slot_ids(SlotIndex::Secondary).has_value(), r.secondary_kept);
    EXPECT_EQ(closed_with(b, "peer_draining"), r.secondary_closed);
    EXPECT_FALSE(a.conn->closed.has_value());
    EXPECT_EQ(f.counters().drain_notices, r.primary_marked || r.secondary_marked || r.secondary_closed ? 1u : 0u)
        << "a second notice is not counted again";
    EXPECT_EQ(f.router->route_generation(), g + 2);
  }
}

TEST(PeerDraining, StandbyIsRemovedAndClosed) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  auto c = mem_link(f.clock, kRoleStandby);
  f.router->install_primary_slot(1, 100, {}, a.link);
  f.router->install_standby_slot(3, 300, {}, c.link);
  f.router->handle_peer_draining(3);
  EXPECT_FALSE(f.router->slot_ids(SlotIndex::Standby).has_value());
  EXPECT_TRUE(closed_with(c, "peer_draining"));
}

// The pacing task's pass, which the wake-up of a read stands for here: the check, then the next nudge.
std::optional<MonoTime> liveness_pass(RouterFixture& f) {
  const MonoTime now = f.clock.mono_now();
  const auto due = f.router->check_path_liveness(now);
  f.router->arm_liveness_nudge(due);
  return due;
}

TEST(PathLiveness, AReadShortlyBeforeTheCheckMovesItOnInsteadOfItsTimer) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  auto b = mem_link(f.clock, kRoleStandby);
  f.router->install_primary_slot(1, 100, {}, a.link);
  f.router->install_standby_slot(2, 100, {}, b.link);
  ASSERT_TRUE(a.conn->heard_hook && b.conn->heard_hook) << "placing a path hooks its reads";
  const MonoTime placed = f.clock.mono_now();
  EXPECT_EQ(liveness_pass(f), placed + 500ms) << "the primary turns suspect first";
  struct Step {
    std::chrono::milliseconds advance;
    MemLink* reads;
    bool wakes;
    const char* why;
  };
  // A keep-alive every 250 ms from the last packet heard, answered at once: each answer comes just after the nudge
  // point of the check it would otherwise meet.
  const Step steps[] = {
      {200ms, &a, false, "0.2 s: 0.3 s before the check, too early to move it"},
      {60ms, &b, false, "0.26 s: the standby's read leaves the primary's deadline where it is"},
      {0ms, &a, true, "0.26 s: within 0.25 s of the check, the primary's read wakes the pacing task"},
      {0ms, &a, false, "the same moment, another read: one wake-up per arming"},
  };
  std::uint64_t seen = f.router->pacing_wakeup().count();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    f.clock.advance(s.advance);
    s.reads->conn->heard();
    EXPECT_EQ(f.router->pacing_wakeup().count() - seen, s.wakes ? 1u : 0u);
    seen = f.router->pacing_wakeup().count();
  }
  EXPECT_EQ(liveness_pass(f), placed + 760ms) << "the pass it caused counts from that read";
  f.clock.advance(240ms);
  a.conn->heard();
  EXPECT_EQ(f.router->pacing_wakeup().count(), seen) << "0.5 s: the next nudge is 0.25 s after the last pass";
  f.clock.advance(20ms);
  a.conn->heard();
  EXPECT_EQ(f.router->pacing_wakeup().count(), seen + 1);
}

TEST(PathLiveness, AStreamOfReadsWakesThePacingTaskOnceALeadAtMost) {
  RouterFixture f;
  auto a = mem_link(f.clock);
  f.router->install_primary_slot(1, 100, {}, a.link);
  (void)liveness_pass(f);
  const std::uint64_t before = f.router->pacing_wakeup().count();
  std::uint64_t seen = before;
  // A 64 Hz game for 2 s; each wake-up runs the pass it asked for.
  for (int tick = 0; tick < 128; ++tick) {
    f.clock.advance(15600us);
    a.conn->heard();
    if (f.router->pacing_wakeup().count() != seen) {
      seen = f.router->pacing_wakeup().count();
      (void)liveness_pass(f);
    }
  }
  const std::uint64_t wakes = f.router->pacing_wakeup().count() - before;
  EXPECT_GE(wakes, 6u) << "the check keeps moving on with the stream";
  EXPECT_LE(wakes, 8u) << "never more than one wake-up a quarter second";
}

TEST(PathLiveness, ReadsNeverWakeThePacingTaskBeforeACheckThatIsDueSooner) {
  struct Row {
    bool path_closed;
    std::chrono::milliseconds silence;  // before the pass
    const char* why;
  };
  const Row rows[] = {
      {true, 0ms, "the path's connection closed: no open path, nothing to nudge"},
      {false, 600ms, "a suspect primary: the check runs every 0.1 s by its timer"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    RouterFixture f;
    auto a = mem_link(f.clock);
    f.router->install_primary_slot(1, 100, {}, a.link);
    if (r.path_closed) a.conn->closed = quic::QuicError::of("gone");
    f.clock.advance(r.silence);
    (void)liveness_pass(f);
    const std::uint64_t before = f.router->pacing_wakeup().count();
    for (int i = 0; i < 10; ++i) {
      f.clock.advance(10ms);
      a.conn->heard();
    }
    EXPECT_EQ(f.router->pacing_wakeup().count(), before);
  }
}

}  // namespace
}  // namespace tervik::supervision::test
