#include "intercept/capture_supervision.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "common/log.hpp"
#include "intercept/capture_supervision_test_support.hpp"

namespace tervik::intercept {
namespace {

using namespace std::chrono_literals;
using testing::CaptureFixture;
using testing::FakeSession;

routing::FirstLegSample leg(std::uint32_t relay, std::uint32_t p50) {
  return routing::FirstLegSample{1, relay, p50, 4};
}

TEST(CaptureSupervision, DatapathRunsWhileAGameIsRegistered) {
  CaptureFixture f;
  f.pass();
  EXPECT_EQ(f.backend.starts, 0) << "an empty registry starts nothing";
  EXPECT_FALSE(f.supervisor->has_datapath());

  f.add_game("cs2");
  EXPECT_EQ(f.backend.starts, 1) << "the first registration starts the datapath in the same call";
  f.add_game("dota2");
  f.pass();
  EXPECT_EQ(f.backend.starts, 1);

  f.supervisor->stop_game_capture("valorant");  // not registered: nothing changes
  EXPECT_TRUE(f.supervisor->has_datapath());
  f.supervisor->stop_game_capture("cs2");
  EXPECT_TRUE(f.supervisor->has_datapath());
  f.supervisor->stop_game_capture("dota2");
  EXPECT_FALSE(f.supervisor->has_datapath()) << "the last game's removal stops the datapath";
}

TEST(CaptureSupervision, FailedOrStoppedDatapathIsRestartedByALaterPass) {
  CaptureFixture f;
  f.backend.fail = true;
  f.add_game("cs2");
  EXPECT_FALSE(f.supervisor->has_datapath());
  f.backend.fail = false;
  f.pass();
  ASSERT_TRUE(f.supervisor->has_datapath());

  const auto first = f.route(501, "cs2");
  ASSERT_TRUE(std::holds_alternative<Routed>(first));
  auto session = f.factories["cs2"]->started.back();
  f.backend.latest->running = false;  // the datapath died on its own
  f.pass();
  EXPECT_EQ(f.backend.starts, 3);
  EXPECT_EQ(f.routed_count(), 0u) << "the new datapath starts with no processes";
  EXPECT_EQ(session->closes, 1);
}

// A datapath that cannot start says why once, with the reason, and retries quietly; a new reason is said again,
// and so is the same one after a start that succeeded.
TEST(CaptureSupervision, AStartThatKeepsFailingIsSaidOnceWithItsReason) {
  log::CaptureSink logs;
  const auto said = [&] {
    std::size_t n = 0;
    for (const auto& e : logs.events()) {
      if (e.level == log::Level::warn && e.message == "UDP capture unavailable; retrying") ++n;
    }
    return n;
  };
  CaptureFixture f;
  f.backend.fail = true;
  f.add_game("cs2");
  f.pass();
  f.pass();
  EXPECT_EQ(f.backend.starts, 3) << "every pass retries";
  EXPECT_EQ(said(), 1u);
  const auto first = logs.find("UDP capture unavailable; retrying");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->field("error"), "device gone");

  f.backend.fail = false;
  f.pass();
  ASSERT_TRUE(f.supervisor->has_datapath());
  EXPECT_TRUE(logs.find("capture datapath started").has_value());
  f.backend.latest->running = false;
  f.backend.fail = true;
  f.pass();
  f.pass();
  EXPECT_EQ(said(), 2u) << "after a start that succeeded, the failure is news again";
}

TEST(CaptureSupervision, ConcurrentPassesStartOneDatapath) {
  CaptureFixture f;
  f.add_game_quietly("cs2");
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool released = false;
  f.backend.on_start = [&] {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    // Held until a second start arrives or the other pass had ample time to reach the slot.
    cv.wait_for(lock, 300ms, [&] { return released || inside > 1; });
  };
  std::thread a([&] { f.supervisor->supervise_datapath(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside == 1; });
  }
  std::thread b([&] { f.supervisor->supervise_datapath(); });
  b.join();  // serialised: b waits for a's start and then finds it running
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  a.join();
  EXPECT_EQ(f.backend.starts, 1);
}

TEST(CaptureSupervision, AtMostTwoGamesHoldAnArmedSession) {
  CaptureFixture f;
  for (const auto* g : {"valorant", "cs2", "dota2"}) f.add_game_quietly(g);
  f.pass();
  EXPECT_NE(f.armed("cs2"), nullptr);
  EXPECT_NE(f.armed("dota2"), nullptr);
  EXPECT_EQ(f.armed("valorant"), nullptr) << "the third game in byte order of ids stays unarmed";

  const auto s = f.armed("cs2");
  EXPECT_TRUE(s->params.armed);
  EXPECT_EQ(s->params.profile_id, "cs2");
  EXPECT_EQ(s->params.interface, f.routes->route);
  EXPECT_EQ(s->primary_index, 3u);
  EXPECT_EQ(s->params.id, armed_session_id(f.supervisor->registry()->id_keys(), f.routes->route, f.clock.mono_now()));
  EXPECT_EQ(f.factories["cs2"]->started.size(), 1u) << "later passes keep the armed session";
}

TEST(CaptureSupervision, RoutedProcessesCountAgainstTheIdleLimit) {
  CaptureFixture f;
  for (const auto* g : {"a", "b", "c", "d", "e"}) f.add_game(g);
  ASSERT_NE(f.armed("a"), nullptr);
  ASSERT_NE(f.armed("b"), nullptr);
  for (const auto& [pid, g] : std::vector<std::pair<std::uint32_t, std::string>>{{11, "c"}, {12, "d"}, {13, "e"}})
    ASSERT_TRUE(std::holds_alternative<Routed>(f.route(pid, g)));
  f.supervisor->stop_game_capture("b");  // armed 1 + routed 3: over the limit of 3
  f.drain();
  f.add_game("b2");
  f.prewarm->starts.clear();
  f.clock.advance(kArmedRenewAge + 1s);
  f.pass();
  EXPECT_EQ(f.armed("b2"), nullptr) << "no further arming";
  EXPECT_EQ(f.standby("a"), nullptr) << "no standby for the aged session";
  EXPECT_TRUE(f.prewarm->starts.empty()) << "no prewarm";
}

TEST(CaptureSupervision, StandbyReplacesAnAgedArmedSessionOnceReady) {
  CaptureFixture f;
  f.add_game("cs2");
  const auto first = f.armed("cs2");
  ASSERT_NE(first, nullptr);

  struct Step {
    std::chrono::seconds advance;
    bool standby_ready;
    bool standby_present;
    const char* why;
  };
  const Step steps[] = {
      {599s, false, false, "599 s: too young for a standby"}, {1s, false, true, "600 s: a standby is made"},
      {59s, false, true, "the standby waits up to 60 s"},     {1s, false, false, "not ready after 60 s: closed"},
      {0s, false, true, "the next pass makes a new one"},
  };
  std::shared_ptr<FakeSession> last_standby;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    f.clock.advance(step.advance);
    f.pass();
    const auto sb = f.standby("cs2");
    EXPECT_EQ(sb != nullptr, step.standby_present);
    if (sb) {
      EXPECT_EQ(sb->params.previous_label, first->label());
      last_standby = sb;
    }
  }
  EXPECT_EQ(f.factories["cs2"]->started.size(), 3u);
  EXPECT_EQ(f.factories["cs2"]->started[1]->closes, 1) << "the unready standby was closed";

  last_standby->current = true;
  f.pass();
  EXPECT_EQ(f.armed("cs2"), last_standby) << "make before break";
  EXPECT_EQ(f.standby("cs2"), nullptr);
  EXPECT_EQ(first->closes, 1);
}

TEST(CaptureSupervision, InterfaceChangeRearmsAndNoRouteDisarms) {
  CaptureFixture f;
  f.add_game("cs2");
  f.add_game("dota2");
  f.add_game("valorant");
  const auto old_cs2 = f.armed("cs2");
  ASSERT_NE(old_cs2, nullptr);

  f.routes->set(RouteInterface{0x0a000105, 7});
  f.pass();
  const auto fresh = f.armed("cs2");
  ASSERT_NE(fresh, old_cs2);
  EXPECT_EQ(old_cs2->closes, 1);
  EXPECT_EQ(fresh->params.interface, (RouteInterface{0x0a000105, 7}));
  EXPECT_EQ(fresh->primary_index, 7u);
  EXPECT_EQ(fresh->params.previous_label, old_cs2->label());
  EXPECT_NE(f.armed("dota2"), nullptr);
  EXPECT_EQ(f.armed("valorant"), nullptr);

  f.routes->set(RouteInterface{});
  f.pass();
  EXPECT_EQ(f.armed("cs2"), nullptr);
  EXPECT_EQ(f.armed("dota2"), nullptr);
  EXPECT_EQ(fresh->closes, 1);
}

TEST(CaptureSupervision, PrewarmRunsOncePerThirtySecondsPerInterface) {
  CaptureFixture f;
  f.add_game("cs2");
  ASSERT_EQ(f.prewarm->starts.size(), 1u);
  const auto& start = *f.prewarm->starts[0];
  EXPECT_FALSE(start.params.armed);
  EXPECT_EQ(start.params.id, prewarm_session_id(f.supervisor->registry()->id_keys(), f.routes->route));
  EXPECT_EQ(start.params.profile_id, "cs2");
  EXPECT_EQ(start.interface->if_index(), 3u);
  EXPECT_EQ(start.lease.key(), f.routes->route);

  f.prewarm->starts[0]->lease.finish({});  // measured nothing
  f.clock.advance(29s);
  f.pass();
  EXPECT_EQ(f.prewarm->starts.size(), 1u) << "29 s after the start";
  f.clock.advance(1s);
  f.pass();
  ASSERT_EQ(f.prewarm->starts.size(), 2u) << "30 s after the start";
  EXPECT_EQ(f.prewarm->starts[1]->params.id, start.params.id) << "same interface, same id";

  f.clock.advance(31s);
  f.pass();
  EXPECT_EQ(f.prewarm->starts.size(), 2u) << "still in flight";
  f.prewarm->starts[1].reset();  // a prewarm that ended without finishing still releases the interface
  f.pass();
  EXPECT_EQ(f.prewarm->starts.size(), 3u);

  f.routes->set(RouteInterface{0x0a000105, 7});
  f.pass();
  ASSERT_EQ(f.prewarm->starts.size(), 4u) << "another interface has its own pace";
  EXPECT_NE(f.prewarm->starts[3]->params.id, start.params.id);
  EXPECT_EQ(f.prewarm->starts[3]->interface->if_index(), 7u);
}

TEST(CaptureSupervision, CachedFirstLegsStopPrewarmAndGoWithTheNextStart) {
  CaptureFixture f;
  f.add_game("cs2");
  ASSERT_EQ(f.prewarm->starts.size(), 1u);
  const std::vector<routing::FirstLegSample> legs{leg(11, 1001), leg(12, 2500)};
  f.prewarm->starts[0]->lease.finish(legs);
  {
    auto lock = f.supervisor->registry()->lock();
    EXPECT_TRUE(f.supervisor->registry()->state_locked().prewarm_in_flight.empty());
  }
  const auto armed_before = f.armed("cs2");
  EXPECT_FALSE(f.game("cs2").armed->had_first_legs);

  f.clock.advance(40s);
  f.pass();
  EXPECT_EQ(f.prewarm->starts.size(), 1u) << "no prewarm while first legs are cached";
  const auto sb = f.standby("cs2");
  ASSERT_NE(sb, nullptr) << "first legs arrived after the armed session: a standby carries them";
  EXPECT_EQ(sb->params.first_legs, legs);

  // Sessions armed while they are cached carry them, and so does a process's own start.
  f.add_game("dota2");
  ASSERT_NE(f.armed("dota2"), nullptr);
  EXPECT_EQ(f.armed("dota2")->params.first_legs, legs);
  EXPECT_TRUE(f.game("dota2").armed->had_first_legs);
  f.route(700, "dota2");  // adopts the armed one
  f.route(701, "dota2");
  EXPECT_EQ(f.factories["dota2"]->started.size(), 2u);
  EXPECT_EQ(f.factories["dota2"]->started.back()->params.first_legs, legs);
  EXPECT_FALSE(f.factories["dota2"]->started.back()->params.armed);

  f.clock.advance(50s);  // 90 s after storing
  f.pass();
  {
    auto lock = f.supervisor->registry()->lock();
    EXPECT_TRUE(f.supervisor->registry()->state_locked().first_leg_cache.empty()) << "expired after 90 s";
  }
  EXPECT_EQ(armed_before->closes, 0) << "the standby is not ready yet";
}

TEST(CaptureSupervision, FirstLegsHeldByTheArmedSessionAreHarvested) {
  CaptureFixture f;
  f.add_game("cs2");
  f.prewarm->starts.clear();
  f.armed("cs2")->legs = {leg(21, 900)};
  f.clock.advance(31s);
  f.pass();
  EXPECT_TRUE(f.prewarm->starts.empty()) << "the harvested legs make a prewarm needless";
  auto lock = f.supervisor->registry()->lock();
  const auto legs = read_first_leg_cache(f.supervisor->registry()->state_locked().first_leg_cache, f.routes->route,
                                         f.clock.mono_now());
  EXPECT_EQ(legs, (std::vector<routing::FirstLegSample>{leg(21, 900)}));
}

TEST(CaptureSupervision, ExitedProcessIsClosedAndUnregistered) {
  CaptureFixture f;
  f.add_game("cs2");
  ASSERT_TRUE(std::holds_alternative<Routed>(f.route(501, "cs2")));
  ASSERT_TRUE(std::holds_alternative<Routed>(f.route(502, "cs2")));
  const auto sessions = f.factories["cs2"]->started;
  f.processes->remove(501);
  f.processes->add(502, "/games/cs2/cs2.exe", 999);  // pid reused by a new instance
  f.pass();
  EXPECT_EQ(f.routed_count(), 0u);
  EXPECT_EQ(f.backend.latest->exited, (std::vector<std::uint32_t>{501, 502}));
  for (const auto& s : sessions) EXPECT_EQ(s->closes, 1);
  EXPECT_NE(f.armed("cs2"), nullptr) << "a game with no process left is armed again";
}

TEST(CaptureSupervision, StopGameClosesItsSessionsAndForgetsItsPids) {
  CaptureFixture f;
  f.add_game("cs2");
  f.add_game("dota2");
  const auto cs2_armed = f.armed("cs2");
  ASSERT_TRUE(std::holds_alternative<Routed>(f.route(600, "dota2")));
  const auto dota_session = f.factories["dota2"]->started.back();
  f.supervisor->stop_game_capture("dota2");
  f.drain();
  EXPECT_EQ(dota_session->closes, 1);
  EXPECT_EQ(f.backend.latest->exited, (std::vector<std::uint32_t>{600}));
  EXPECT_EQ(f.routed_count(), 0u);
  EXPECT_EQ(cs2_armed->closes, 0);
  EXPECT_EQ(f.supervisor->game_capture_status("dota2").routed, std::nullopt);
}

class SecondOn final : public SecondaryPathPreference {
 public:
  std::optional<SecondaryInterface> choose_secondary(const RouteInterface&) const override { return answer; }
  std::optional<SecondaryInterface> answer;
};

TEST(CaptureSupervision, SecondInterfaceRebindsRoutedSessions) {
  CaptureFixture f;
  f.add_game("cs2");
  const auto pref = std::make_shared<SecondOn>();
  f.supervisor->refresh_game_capture("cs2", pref);
  const auto armed = f.armed("cs2");
  ASSERT_EQ(armed->bindings.size(), 1u) << "refresh rebinds the armed session";
  EXPECT_EQ(armed->bindings[0].secondary_index, 0u);

  ASSERT_TRUE(std::holds_alternative<Routed>(f.route(501, "cs2")));
  const auto routed = f.factories["cs2"]->started.back();
  EXPECT_EQ(routed, armed) << "adopted";
  const auto before = routed->bindings.size();
  pref->answer = SecondaryInterface{9, "wlan0"};  // a second adapter appears
  f.pass();
  ASSERT_EQ(routed->bindings.size(), before + 1);
  EXPECT_EQ(routed->bindings.back().secondary_index, 9u);
  ASSERT_TRUE(routed->bindings.back().choice);
  EXPECT_EQ(routed->bindings.back().choice->primary_index, 3u);
  EXPECT_EQ(routed->bindings.back().choice->secondary_index, 9u);

  f.routes->set(RouteInterface{});
  f.pass();
  EXPECT_EQ(routed->bindings.back().choice, std::nullopt) << "no default route: no choice, no handle";
  EXPECT_EQ(routed->bindings.back().secondary_index, 0u);
}

TEST(CaptureSupervision, StatusShowsTheLatestRoutedProcess) {
  CaptureFixture f;
  f.add_game("cs2");
  const auto armed = f.armed("cs2");
  EXPECT_EQ(f.supervisor->game_capture_status("cs2").armed, armed);
  armed->current = true;
  f.route(501, "cs2", 300);
  f.route(502, "cs2", 200);
  const auto status = f.supervisor->game_capture_status("cs2");
  EXPECT_EQ(status.armed, nullptr);
  ASSERT_TRUE(status.routed);
  EXPECT_EQ(status.routed->pid, 501u);
  EXPECT_TRUE(status.routed->adopted_armed);
  EXPECT_EQ(status.routed->session, armed);
}

TEST(CaptureSupervision, CommandLineSplitsAsTheQueryJoins) {
  EXPECT_EQ(split_command_line(R"(game.exe -dedicated "C:\Program Files\x" a\"b)"),
            (std::vector<std::string>{"game.exe", "-dedicated", R"(C:\Program Files\x)", "a\"b"}));
  EXPECT_EQ(split_command_line(R"(  "" x  )"), (std::vector<std::string>{"", "x"}));
  EXPECT_TRUE(split_command_line("").empty());
}

}  // namespace
}  // namespace tervik::intercept
