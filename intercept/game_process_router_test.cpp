#include "intercept/game_process_router.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "intercept/capture_supervision_test_support.hpp"

namespace tervik::intercept {
namespace {

using testing::CaptureFixture;

class RecordingSink final : public RoutingDecisionSink {
 public:
  bool deliver(std::uint32_t pid, ProcessRouting routing) override {
    decisions.emplace_back(pid, std::move(routing));
    return true;
  }
  std::vector<std::pair<std::uint32_t, ProcessRouting>> decisions;
};

TEST(GameProcessRouter, ProcessesThatAreNotRouted) {
  struct Case {
    const char* why;
    std::uint32_t pid;
    const char* image;  // null: the process cannot be queried
    std::vector<std::string> args;
    RouteInterface route;
  };
  const RouteInterface up{0x0a000002, 3};
  const Case cases[] = {
      {"process gone", 501, nullptr, {}, up},
      {"no game's rules match", 502, "/usr/bin/chat.exe", {}, up},
      {"a dedicated server", 503, "/games/cs2/cs2.exe", {"cs2.exe", "-dedicated"}, up},
      {"no default route", 504, "/games/cs2/cs2.exe", {}, RouteInterface{0x0a000002, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CaptureFixture f;
    f.add_game("cs2");
    const auto armed = f.armed("cs2");
    if (c.image) f.processes->add(c.pid, c.image);
    f.processes->args[c.pid] = c.args;
    f.routes->set(c.route);
    EXPECT_TRUE(std::holds_alternative<NotRouted>(route_game_process(f.routing(), c.pid)));
    EXPECT_EQ(f.routed_count(), 0u);
    EXPECT_EQ(f.factories["cs2"]->started.size(), 1u) << "no session started";
    EXPECT_EQ(f.armed("cs2"), armed) << "the armed session is kept";
  }
}

TEST(GameProcessRouter, FirstProcessAdoptsTheArmedSessionAndASecondStartsItsOwn) {
  CaptureFixture f;
  f.add_game("cs2");
  const auto armed = f.armed("cs2");
  ASSERT_NE(armed, nullptr);
  armed->current = true;

  auto first = f.route(501, "cs2");
  ASSERT_TRUE(std::holds_alternative<Routed>(first));
  EXPECT_EQ(std::get<Routed>(first).bypass_ports, (std::vector<std::uint16_t>{3478}));
  EXPECT_NE(std::get<Routed>(first).flow_sink_factory, nullptr);
  EXPECT_EQ(f.factories["cs2"]->started.size(), 1u) << "adopted: no second session";
  EXPECT_TRUE(armed->taken_over);
  EXPECT_EQ(f.armed("cs2"), nullptr);
  EXPECT_TRUE(f.supervisor->game_capture_status("cs2").routed->adopted_armed);

  ASSERT_TRUE(std::holds_alternative<Routed>(f.route(502, "cs2", 777)));
  ASSERT_EQ(f.factories["cs2"]->started.size(), 2u) << "the second process gets its own session";
  const auto own = f.factories["cs2"]->started[1];
  EXPECT_FALSE(own->params.armed);
  EXPECT_EQ(own->params.profile_id, "cs2");
  EXPECT_EQ(own->params.id, process_session_id(f.supervisor->registry()->id_keys(), 502, 777, 3, 0x0a000002));
  EXPECT_EQ(own->params.interface, f.routes->route);
  EXPECT_EQ(own->primary_index, 3u);
  EXPECT_EQ(f.routed_count(), 2u);
  EXPECT_EQ(armed->closes, 0);

  f.pass();
  EXPECT_EQ(f.armed("cs2"), nullptr) << "a game in play keeps no armed session";
}

TEST(GameProcessRouter, ArmedSessionOnAnOldInterfaceIsReplaced) {
  CaptureFixture f;
  f.add_game("cs2");
  const auto stale = f.armed("cs2");
  f.routes->set(RouteInterface{0x0a000105, 7});
  ASSERT_TRUE(std::holds_alternative<Routed>(f.route(501, "cs2")));
  EXPECT_EQ(stale->closes, 1);
  EXPECT_FALSE(stale->taken_over);
  const auto fresh = f.factories["cs2"]->started.back();
  EXPECT_NE(fresh, stale);
  EXPECT_EQ(fresh->primary_index, 7u);
  EXPECT_FALSE(f.supervisor->game_capture_status("cs2").routed->adopted_armed);
}

TEST(GameProcessRouter, APidRoutedTwiceClosesItsPreviousSession) {
  CaptureFixture f;
  f.add_game("cs2");
  ASSERT_TRUE(std::holds_alternative<Routed>(f.route(501, "cs2")));
  const auto first = f.factories["cs2"]->started.back();
  ASSERT_TRUE(std::holds_alternative<Routed>(f.route(501, "cs2", 200)));
  EXPECT_EQ(first->closes, 1);
  EXPECT_EQ(f.routed_count(), 1u);
  EXPECT_EQ(f.supervisor->game_capture_status("cs2").routed->session, f.factories["cs2"]->started.back());
}

TEST(GameProcessRouter, DatapathAsksAndTheDecisionArrivesFromTheRuntime) {
  CaptureFixture f;
  f.add_game("cs2");
  ASSERT_NE(f.backend.router, nullptr) << "the datapath was given the supervisor's router";
  const auto sink = std::make_shared<RecordingSink>();
  std::shared_ptr<RoutingDecisionSink> as_sink = sink;

  EXPECT_TRUE(std::holds_alternative<OwnProcess>(f.backend.router->classify_process(CaptureFixture::kOwnPid, as_sink)));
  f.processes->add(501, "/games/cs2/cs2.exe");
  EXPECT_TRUE(std::holds_alternative<RoutingPending>(f.backend.router->classify_process(501, as_sink)));
  EXPECT_EQ(f.factories["cs2"]->started.size(), 1u) << "nothing decided on the asking thread";
  f.drain();
  ASSERT_EQ(sink->decisions.size(), 1u);
  EXPECT_EQ(sink->decisions[0].first, 501u);
  EXPECT_TRUE(std::holds_alternative<Routed>(sink->decisions[0].second));
  EXPECT_EQ(f.routed_count(), 1u);
}

TEST(GameProcessRouter, AStartingProcessIsNamedAGameByItsExecutableAloneAndNothingIsDecided) {
  CaptureFixture f;
  f.add_game("cs2");
  f.processes->add(501, "/games/cs2/cs2.exe");
  f.processes->add(502, "/usr/bin/chat.exe");
  f.processes->add(CaptureFixture::kOwnPid, "/games/cs2/cs2.exe");
  struct Case {
    const char* why;
    std::uint32_t pid;
    bool named;
  };
  const Case cases[] = {{"a game's executable", 501, true},
                        {"no game's rules match", 502, false},
                        {"process gone", 503, false},
                        {"the service itself", CaptureFixture::kOwnPid, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(f.backend.router->names_game_image(c.pid), c.named);
    // The capture reads the descriptors of such processes only.
    EXPECT_EQ(f.backend.router->may_route(c.pid), c.named);
  }
  f.drain();
  EXPECT_EQ(f.routed_count(), 0u) << "naming routes nothing";
  EXPECT_EQ(f.factories["cs2"]->started.size(), 1u) << "no session started";
}

// The capture reads descriptors only of processes a game's rules name, so it reads again when the games change: a
// game that was running before it was added is then found.
TEST(GameProcessRouter, TheRulesGenerationMovesWithTheGamesAndWithItWhoMayBeRouted) {
  CaptureFixture f;
  f.processes->add(501, "/games/cs2/cs2.exe");
  f.processes->add(601, "/games/dota/dota.exe");
  auto& router = *f.supervisor->process_router();
  const std::uint64_t none = router.rules_generation();
  EXPECT_FALSE(router.may_route(501));
  f.add_game("cs2");
  const std::uint64_t one = router.rules_generation();
  EXPECT_NE(one, none);
  EXPECT_TRUE(router.may_route(501));
  EXPECT_FALSE(router.may_route(601));
  EXPECT_EQ(router.rules_generation(), one) << "a read changes nothing";
  f.add_game("dota");
  EXPECT_NE(router.rules_generation(), one);
  EXPECT_TRUE(router.may_route(601));
  const std::uint64_t two = router.rules_generation();
  f.supervisor->stop_game_capture("cs2");
  EXPECT_NE(router.rules_generation(), two);
  EXPECT_FALSE(router.may_route(501));
}

// A second-path preference whose adapter read blocks while the test holds it, as a slow inventory read does.
class SlowInventory final : public SecondaryPathPreference {
 public:
  std::optional<SecondaryInterface> choose_secondary(const RouteInterface&) const override {
    std::unique_lock lock(mu_);
    if (held_) {
      ++in_flight_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
    }
    return SecondaryInterface{9, "Wi-Fi"};
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void wait_in_flight() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return in_flight_ > 0; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int in_flight_ = 0;
  bool held_ = false;
};

// The default route and the adapters are read with no lock held: while one game process waits on a slow adapter
// read, another game's process is routed and capture answers.
TEST(GameProcessRouter, AProcessWaitingOnASlowAdapterReadHoldsUpNoOtherProcess) {
  CaptureFixture f;
  f.add_game("cs2");
  f.add_game("dota2");
  auto slow = std::make_shared<SlowInventory>();
  f.supervisor->refresh_game_capture("cs2", slow);
  slow->hold();
  f.processes->add(501, "/games/cs2/cs2.exe", 100);
  ProcessRouting waiting;
  std::thread routing([&] { waiting = route_game_process(f.routing(), 501); });
  slow->wait_in_flight();

  EXPECT_TRUE(std::holds_alternative<Routed>(f.route(502, "dota2"))) << "decided while the other waits";
  EXPECT_TRUE(f.supervisor->game_capture_status("dota2").routed.has_value());
  EXPECT_FALSE(f.supervisor->game_capture_status("cs2").routed.has_value());

  slow->release();
  routing.join();
  f.drain();
  EXPECT_TRUE(std::holds_alternative<Routed>(waiting));
  EXPECT_TRUE(f.supervisor->game_capture_status("cs2").routed.has_value());
}

}  // namespace
}  // namespace tervik::intercept
