#include "hub/supervised_capture.hpp"

#include <gtest/gtest.h>

#include "intercept/capture_supervision_test_support.hpp"

namespace tervik::hub {
namespace {

using intercept::testing::CaptureFixture;

class NoAdapters : public platform::AdapterSystem {
 public:
  std::expected<std::vector<platform::AdapterRecord>, std::error_code> adapters() override { return {}; }
  std::expected<std::uint32_t, std::error_code> route_source_address(std::uint32_t, std::uint16_t) override {
    return std::unexpected(std::make_error_code(std::errc::network_unreachable));
  }
  std::expected<std::uint32_t, std::error_code> best_interface(std::uint32_t) override {
    return std::unexpected(std::make_error_code(std::errc::network_unreachable));
  }
};

// An Ethernet adapter (index 2) and a Wi-Fi one named in another case (index 3), both up with a gateway.
class TwoAdapters final : public NoAdapters {
 public:
  std::expected<std::vector<platform::AdapterRecord>, std::error_code> adapters() override {
    platform::AdapterRecord eth{2, platform::kIfTypeEthernet, "Ethernet", "", true, {0x0A000002}, {0x0A000001}};
    platform::AdapterRecord wifi{3, platform::kIfTypeIeee80211, "Wi-Fi", "", true, {0xC0A80002}, {0xC0A80001}};
    return std::vector<platform::AdapterRecord>{eth, wifi};
  }
};

// A session capture holds that route status can also reach as a router.
class RoutedSession final : public intercept::GameSession, public RoutedGame {
 public:
  std::optional<std::string> label() const override { return std::nullopt; }
  std::vector<routing::FirstLegSample> first_legs() const override { return {}; }
  bool has_current_session() const override { return false; }
  void mark_taken_over() override {}
  void update_binding(const std::optional<intercept::PathChoice>&,
                      std::unique_ptr<intercept::InterfaceHandle>) override {
    ++rebinds;
  }
  void close() override {}
  std::unique_ptr<intercept::FlowSinkFactory> flow_sinks() override {
    return std::make_unique<intercept::testing::NoSinks>();
  }
  void set_destination_classes(std::shared_ptr<const routing::DestinationClassIndex>) override {}
  void set_exit_scope(const ipc::ExitScope&) override {}
  void set_redundancy_mode(domain::MultipathPolicy) override {}
  supervision::RouteStatus route_report() const override { return {}; }
  std::optional<SessionPaths> session_paths() const override { return paths; }
  int rebinds = 0;
  std::optional<SessionPaths> paths;
};

class RoutedFactory final : public intercept::SessionFactory {
 public:
  intercept::SessionHandle start_session(const intercept::SessionStartParams& params,
                                         std::unique_ptr<intercept::InterfaceHandle>,
                                         std::unique_ptr<intercept::InterfaceHandle>) override {
    starts.push_back(params);
    auto s = std::make_shared<RoutedSession>();
    sessions.push_back(s);
    return s;
  }
  std::vector<intercept::SessionStartParams> starts;
  std::vector<std::shared_ptr<RoutedSession>> sessions;
};

catalog::RegionCatalog cs2_catalog() {
  catalog::RegionCatalog c;
  c.region = "sa-east";
  c.generation = 4;
  c.profile.id = "cs2";
  c.profile.version = 9;
  c.profile.executables = {"cs2.exe"};
  c.profile.expected_origins = {"game/bin/win64/cs2.exe"};
  c.profile.exclude_ports = {27015, 3478};
  return c;
}

class SupervisedCaptureTest : public ::testing::Test {
 protected:
  SupervisedCaptureTest()
      : capture(
            std::shared_ptr<intercept::CaptureSupervisor>(std::shared_ptr<void>{}, fixture.supervisor.get()),
            [this](const std::string& id, const catalog::RegionCatalog&, SharedSettings) {
              made_for.push_back(id);
              return factory;
            },
            std::make_shared<NoAdapters>()) {}

  CaptureFixture fixture;
  std::shared_ptr<RoutedFactory> factory = std::make_shared<RoutedFactory>();
  std::vector<std::string> made_for;
  SupervisedCapture capture;
};

TEST(GameCaptureSpec, CarriesTheProfilesRulesPortsRegionAndVersion) {
  const intercept::GameCaptureSpec spec = game_capture_spec(cs2_catalog());
  EXPECT_EQ(spec.profile_id, "cs2");
  EXPECT_EQ(spec.exclude_ports, (std::vector<std::uint16_t>{27015, 3478}));
  EXPECT_EQ(spec.region, "sa-east");
  EXPECT_EQ(spec.profile_version, 9u);
  ASSERT_TRUE(spec.process_rules);
  EXPECT_TRUE(spec.process_rules->matches_image_path("C:\\Steam\\cs2\\game\\bin\\win64\\cs2.exe"));
  EXPECT_FALSE(spec.process_rules->matches_image_path("C:\\Other\\bin\\cs2.exe"));
  const std::vector<std::string> server{"-DEDICATED"}, client{"-novid"};
  EXPECT_TRUE(spec.process_rules->is_dedicated_server(server));
  EXPECT_FALSE(spec.process_rules->is_dedicated_server(client));
}

TEST_F(SupervisedCaptureTest, ArmsTheGameAndReachesItsArmedSessionAsARouter) {
  capture.start_game_capture("cs2", cs2_catalog(), nullptr);
  fixture.drain();
  EXPECT_EQ(made_for, std::vector<std::string>{"cs2"});
  ASSERT_FALSE(factory->sessions.empty()) << "an idle game gets an armed session";
  EXPECT_EQ(factory->starts[0].profile_id, "cs2");
  const GameRouters routers = capture.find_game_routers("cs2");
  EXPECT_EQ(routers.capture, factory->sessions[0]);
  EXPECT_FALSE(routers.session) << "no game process routed yet";
  EXPECT_FALSE(capture.sticky_direct_flows(1234)) << "no statistics without a routed process";

  capture.stop_game_capture("cs2");
  fixture.drain();
  EXPECT_FALSE(capture.find_game_routers("cs2").capture);
}

TEST_F(SupervisedCaptureTest, AMultiInternetChoiceRebindsTheSessionsOnlyWhenItChanges) {
  capture.start_game_capture("cs2", cs2_catalog(), nullptr);
  fixture.drain();
  ASSERT_FALSE(factory->sessions.empty());
  const auto& armed = factory->sessions[0];
  capture.refresh_game_capture("cs2", ipc::MultiInternetMode::off());
  capture.refresh_game_capture("cs2", ipc::MultiInternetMode::off());
  EXPECT_EQ(armed->rebinds, 1) << "the same choice every pass rebinds once";
  capture.refresh_game_capture("cs2", ipc::MultiInternetMode::automatic());
  EXPECT_EQ(armed->rebinds, 2);

  // A game armed again gets its choice again.
  capture.stop_game_capture("cs2");
  fixture.drain();
  capture.start_game_capture("cs2", cs2_catalog(), nullptr);
  fixture.drain();
  const auto& again = factory->sessions.back();
  capture.refresh_game_capture("cs2", ipc::MultiInternetMode::automatic());
  EXPECT_EQ(again->rebinds, 1);
}

// The adapters of the sessions capture holds get their roles: the primary's "active", the second path's "backup",
// or "hot_standby" when the session keeps it as one; a second path on the primary's own adapter adds nothing.
TEST(SupervisedCaptureRoles, TheSessionsCaptureHoldsGiveTheirAdaptersRoles) {
  struct Row {
    const char* why;
    std::optional<SessionPaths> paths;
    std::vector<std::pair<std::string, std::string>> roles;
  };
  const supervision::PathInterface eth{std::nullopt, 0x0A000002, 2, domain::InterfaceMedium::Other};
  const supervision::PathInterface wifi{std::nullopt, 0, 3, domain::InterfaceMedium::Other};
  const Row rows[] = {
      {"no paths known", std::nullopt, {}},
      {"one path", SessionPaths{eth, std::nullopt, false}, {{"Ethernet", "active"}}},
      {"a second adapter", SessionPaths{eth, wifi, false}, {{"Ethernet", "active"}, {"Wi-Fi", "backup"}}},
      {"kept as a hot standby", SessionPaths{eth, wifi, true}, {{"Ethernet", "active"}, {"Wi-Fi", "hot_standby"}}},
      {"the same adapter twice", SessionPaths{eth, eth, false}, {{"Ethernet", "active"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    CaptureFixture fixture;
    auto factory = std::make_shared<RoutedFactory>();
    SupervisedCapture capture(
        std::shared_ptr<intercept::CaptureSupervisor>(std::shared_ptr<void>{}, fixture.supervisor.get()),
        [&](const std::string&, const catalog::RegionCatalog&, SharedSettings) { return factory; },
        std::make_shared<TwoAdapters>());
    EXPECT_TRUE(capture.interface_roles_status().empty()) << "no session, no role";
    capture.start_game_capture("cs2", cs2_catalog(), nullptr);
    fixture.drain();
    ASSERT_EQ(factory->sessions.size(), 1u) << "the idle game's armed session";
    factory->sessions[0]->paths = r.paths;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& role : capture.interface_roles_status()) got.emplace_back(role.name, role.role);
    EXPECT_EQ(got, r.roles);
    capture.stop_game_capture("cs2");
    fixture.drain();
  }
}

}  // namespace
}  // namespace tervik::hub
