#include "hub/routing_hub.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <vector>

#include "testing/hand_clock.hpp"
#include "testing/wait.hpp"

namespace tervik::hub {
namespace {

class FakeSources final : public HubSources {
 public:
  bool kill_switch_on(std::string_view) override { return switch_on; }
  std::shared_ptr<const catalog::RegionCatalog> active_catalog(std::string_view) override { return catalog; }
  std::expected<SharedSettings, std::string> read_settings() override {
    ++settings_reads;
    if (settings_error) return std::unexpected(*settings_error);
    return std::make_shared<const control::ControlPlaneSettings>();
  }
  bool switch_on = false;
  std::shared_ptr<const catalog::RegionCatalog> catalog;
  std::optional<std::string> settings_error;
  int settings_reads = 0;
};

class FakeWatch final : public GameRulesWatch {
 public:
  void watch_game(safety::ProcessRuleSet rules) override { watched.push_back(std::move(rules)); }
  void unwatch_game(std::string_view id) override { unwatched.emplace_back(id); }
  std::vector<safety::ProcessRuleSet> watched;
  std::vector<std::string> unwatched;
};

class FakeRouter final : public RoutedGame {
 public:
  void set_destination_classes(std::shared_ptr<const routing::DestinationClassIndex> index) override {
    classes = index;
  }
  void set_exit_scope(const ipc::ExitScope& s) override { scope = s; }
  void set_redundancy_mode(domain::MultipathPolicy p) override { policy = p; }
  supervision::RouteStatus route_report() const override { return report; }
  std::shared_ptr<const routing::DestinationClassIndex> classes;
  std::optional<ipc::ExitScope> scope;
  std::optional<domain::MultipathPolicy> policy;
  supervision::RouteStatus report;
};

class FakeCapture final : public HubCapture {
 public:
  void start_game_capture(const std::string& id, const catalog::RegionCatalog& c, SharedSettings s) override {
    EXPECT_TRUE(s);
    armed_generations.push_back(c.generation);
    armed = id;
  }
  void supervise_datapath() override { ++supervised; }
  void stop_game_capture(const std::string& id) override {
    ++stops;
    EXPECT_EQ(armed, id);
    armed.reset();
  }
  GameRouters find_game_routers(const std::string&) override { return routers; }
  void refresh_game_capture(const std::string&, const ipc::MultiInternetMode& m) override { multi_internet = m; }
  std::optional<std::uint64_t> sticky_direct_flows(std::uint32_t pid) override {
    return pid == routers.pid ? sticky : std::nullopt;
  }
  std::optional<std::string> armed;
  std::vector<std::uint64_t> armed_generations;
  int supervised = 0;
  int stops = 0;
  GameRouters routers;
  std::optional<std::uint64_t> sticky;
  std::optional<ipc::MultiInternetMode> multi_internet;
};

std::shared_ptr<const catalog::RegionCatalog> catalog_of(std::uint64_t generation) {
  auto c = std::make_shared<catalog::RegionCatalog>();
  c->region = "eu";
  c->generation = generation;
  c->profile.id = "cs2";
  c->profile.executables = {"CS2.exe"};
  c->profile.expected_origins = {"game/bin/win64/cs2.exe"};
  c->prefixes.push_back({0x0A000000, 8, 1});
  return c;
}

class RoutingHubTest : public ::testing::Test {
 protected:
  RoutingHubTest() {
    entry.id = "cs2";
    entry.state.enabled = true;
    sources->catalog = catalog_of(1);
  }
  HubSeams seams() { return {sources, watch, capture, &clock}; }
  RouteProfileState state() {
    std::lock_guard lock(entry.mutex);
    return entry.state;
  }
  void set_enabled(bool on) {
    std::lock_guard lock(entry.mutex);
    entry.state.enabled = on;
  }

  testing::HandClock clock;
  RouteProfileEntry entry;
  std::shared_ptr<FakeSources> sources = std::make_shared<FakeSources>();
  std::shared_ptr<FakeWatch> watch = std::make_shared<FakeWatch>();
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
};

TEST_F(RoutingHubTest, ArmsWatchesAndReportsNoGameTrafficOnTheFirstPass) {
  RoutingHub hub(entry, seams());
  hub.pass();
  ASSERT_EQ(watch->watched.size(), 1u);
  EXPECT_EQ(watch->watched[0].executables, std::vector<std::string>{"cs2.exe"});
  EXPECT_EQ(capture->armed, "cs2");
  EXPECT_EQ(capture->armed_generations, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(hub.destination_classes());
  EXPECT_EQ(state().effective.reason, "no_game_traffic");
  EXPECT_EQ(state().effective.mode, ipc::EffectiveRouteMode::Idle);

  hub.pass();
  EXPECT_EQ(capture->supervised, 1) << "an unchanged generation only asks for supervision";
  EXPECT_EQ(capture->armed_generations.size(), 1u);
  EXPECT_EQ(watch->watched.size(), 1u);
}

TEST_F(RoutingHubTest, KillSwitchDisarmsAndReArmsWhenLifted) {
  RoutingHub hub(entry, seams());
  hub.pass();
  sources->switch_on = true;
  hub.pass();
  EXPECT_FALSE(capture->armed);
  EXPECT_EQ(watch->unwatched, std::vector<std::string>{"cs2"});
  EXPECT_FALSE(hub.destination_classes());
  EXPECT_EQ(state().effective.reason, "killswitch");
  set_enabled(false);
  hub.pass();
  EXPECT_EQ(state().effective.reason, "killswitch") << "the kill switch wins over a disabled profile";
  set_enabled(true);
  sources->switch_on = false;
  hub.pass();
  EXPECT_EQ(capture->armed, "cs2");
  EXPECT_EQ(watch->watched.size(), 2u);
  EXPECT_EQ(state().effective.reason, "no_game_traffic");
}

TEST_F(RoutingHubTest, ANewCatalogGenerationReArmsInPlaceWithANewIndex) {
  RoutingHub hub(entry, seams());
  hub.pass();
  const auto first_index = hub.destination_classes();
  sources->catalog = catalog_of(2);
  hub.pass();
  EXPECT_EQ(capture->armed_generations, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(capture->stops, 0) << "re-armed without stopping first";
  EXPECT_EQ(watch->watched.size(), 2u);
  EXPECT_NE(hub.destination_classes(), first_index);
}

TEST_F(RoutingHubTest, DisablingOrLosingTheCatalogDisarms) {
  RoutingHub hub(entry, seams());
  hub.pass();
  set_enabled(false);
  hub.pass();
  EXPECT_EQ(capture->stops, 1);
  EXPECT_EQ(state().effective.reason, "profile_disabled");
  set_enabled(true);
  hub.pass();
  sources->catalog = nullptr;
  hub.pass();
  EXPECT_EQ(capture->stops, 2);
  EXPECT_EQ(state().effective.reason, "no_game_traffic");
}

TEST_F(RoutingHubTest, SettingsMissingAtFirstAreReadEveryPassThenKeptAndTheGameStaysWatched) {
  sources->settings_error = "environment variable not found";
  RoutingHub hub(entry, seams());
  hub.pass();
  hub.pass();
  EXPECT_EQ(sources->settings_reads, 2);
  EXPECT_EQ(watch->watched.size(), 1u) << "watched once, kept while the settings fail";
  EXPECT_TRUE(watch->unwatched.empty());
  EXPECT_FALSE(capture->armed);
  EXPECT_EQ(state().effective.reason, "no_game_traffic");
  sources->settings_error.reset();
  hub.pass();
  EXPECT_EQ(capture->armed, "cs2");
  hub.pass();
  hub.pass();
  EXPECT_EQ(sources->settings_reads, 3) << "read once successfully, never again";
}

TEST_F(RoutingHubTest, ARunningSessionNamesItsRelayAndReceivesThePreferences) {
  auto session = std::make_shared<FakeRouter>();
  session->report.effective.mode = ipc::EffectiveRouteMode::Relay;
  session->report.effective.relay_id = 7;
  session->report.status_text = "best_relay";
  auto ready = std::make_shared<FakeRouter>();
  capture->routers = {session, 4242, ready};
  capture->sticky = 5;
  {
    std::lock_guard lock(entry.mutex);
    entry.state.prefs.dual_route_mode = domain::DualRouteMode::Off;
    entry.state.prefs.exit_scope = ipc::ExitScope::continent("europe");
    entry.state.prefs.multi_internet = ipc::MultiInternetMode::automatic();
  }
  RoutingHub hub(entry, seams());
  hub.pass();
  const RouteProfileState s = state();
  EXPECT_EQ(s.mode, "relay_7");
  EXPECT_EQ(s.reason, "best_relay");
  EXPECT_EQ(s.effective.relay_id, 7u);
  EXPECT_EQ(s.sticky_direct_flows, 5u);
  for (const auto* r : {session.get(), ready.get()}) {
    EXPECT_EQ(r->policy, domain::MultipathPolicy::HotStandbyZeroRtt);
    EXPECT_EQ(r->scope, ipc::ExitScope::continent("europe"));
    EXPECT_EQ(r->classes, hub.destination_classes());
  }
  EXPECT_EQ(capture->multi_internet, ipc::MultiInternetMode::automatic());

  sources->switch_on = true;
  capture->routers = {};
  hub.pass();
  EXPECT_EQ(state().effective.reason, "killswitch");
  EXPECT_EQ(state().mode, "relay_7") << "the last session's mode stays";
}

TEST_F(RoutingHubTest, TheTaskPassesAtOnceOnEveryChangeAndStopsTheCaptureWhenCancelled) {
  boost::asio::io_context io;
  auto hub = std::make_shared<RoutingHub>(entry, seams());
  boost::asio::cancellation_signal cancel;
  bool ended = false;
  boost::asio::co_spawn(io, run_routing_hub(hub, entry, std::chrono::hours(1)),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  testing::run_until_idle(io);
  EXPECT_EQ(hub->passes(), 1u) << "the first pass runs without waiting for a tick";
  EXPECT_EQ(capture->armed, "cs2");

  set_enabled(false);
  entry.changed.publish();
  testing::run_until_idle(io);
  EXPECT_EQ(hub->passes(), 2u);
  EXPECT_FALSE(capture->armed) << "disarmed in the pass the change woke";

  testing::run_until_idle(io);
  EXPECT_EQ(hub->passes(), 2u) << "nothing runs between ticks without a change";

  set_enabled(true);
  entry.changed.publish();
  testing::run_until_idle(io);
  EXPECT_EQ(capture->armed, "cs2");
  cancel.emit(boost::asio::cancellation_type::terminal);
  testing::run_until_idle(io);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(capture->armed) << "the end of the task stops the capture";
  EXPECT_EQ(entry.changed.subscriber_count(), 0u);
}

}  // namespace
}  // namespace tervik::hub
