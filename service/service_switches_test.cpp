#include "service/service_switches.hpp"

#include <gtest/gtest.h>

namespace tervik::service {
namespace {

TEST(ServiceSwitches, ExactValuesOnly) {
  struct Case {
    const char* why;
    MapEnvironment env;
    bool route_policy_v2;
    bool game_capture;
  };
  const Case cases[] = {
      {"nothing set", {}, false, true},
      {"both switched", {{"TERVIK_ROUTE_POLICY_V2", "1"}, {"TERVIK_GAME_CAPTURE", "none"}}, true, false},
      {"blanks around the value do not count",
       {{"TERVIK_ROUTE_POLICY_V2", " 1"}, {"TERVIK_GAME_CAPTURE", "none "}},
       false,
       true},
      {"other values", {{"TERVIK_ROUTE_POLICY_V2", "true"}, {"TERVIK_GAME_CAPTURE", "NONE"}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ServiceSwitches s = load_service_switches(c.env);
    EXPECT_EQ(s.route_policy_v2, c.route_policy_v2);
    EXPECT_EQ(s.game_capture, c.game_capture);
  }
}

TEST(ServiceSwitches, InterceptionBackendIsAutoUnlessNamed) {
  struct Case {
    std::optional<const char*> value;
    std::string_view backend;
  };
  const Case cases[] = {
      {std::nullopt, intercept::kAutoBackend}, {"nft_tproxy_ipv4", intercept::kNftTproxyBackendName},
      {" auto ", intercept::kAutoBackend},     {"windivert", intercept::kWinDivertBackendName},
      {"", intercept::kAutoBackend},           {"callout", intercept::kWfpBackendName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    MapEnvironment env;
    if (c.value) {
      ASSERT_TRUE(env.set("TERVIK_DATAPATH_BACKEND", *c.value));
    }
    EXPECT_EQ(load_service_switches(env).interception_backend, c.backend);
  }
}

TEST(ServiceSwitches, ThePersistedLayerSetsThemUnlessTheStartedEnvironmentDoes) {
  const MapEnvironment started{{"TERVIK_GAME_CAPTURE", ""}};
  const LayeredEnvironment env(started,
                               MapEnvironment{{"TERVIK_ROUTE_POLICY_V2", "1"}, {"TERVIK_GAME_CAPTURE", "none"}});
  const ServiceSwitches s = load_service_switches(env);
  EXPECT_TRUE(s.route_policy_v2);
  EXPECT_TRUE(s.game_capture);  // present though empty in the started environment
}

}  // namespace
}  // namespace tervik::service
