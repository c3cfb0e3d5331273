#include "hub/route_prefs_file.hpp"

#include <gtest/gtest.h>

#include "hub/route_profile_settings.hpp"

namespace tervik::hub {
namespace {

PersistedPrefs prefs(ipc::ExitScope scope, domain::DualRouteMode mode, ipc::MultiInternetMode mi) {
  return PersistedPrefs{std::move(scope), mode != domain::DualRouteMode::Off, mode, std::move(mi)};
}

TEST(RoutePrefsFile, ReadingFillsGapsAndRefusesWholeFiles) {
  const PrefsDefaults env{domain::DualRouteMode::Adaptive, ipc::MultiInternetMode::interface("eth9")};
  const auto off = ipc::MultiInternetMode::off();
  const auto env_mi = env.multi_internet;
  struct Case {
    const char* text;
    std::optional<PersistedPrefs> read;
  };
  const Case cases[] = {
      {R"({"exit_scope":{"region":"BR"},"dual_route":true,"dual_route_mode":"adaptive","multi_internet":"auto"})",
       prefs(ipc::ExitScope::region("BR"), domain::DualRouteMode::Adaptive, ipc::MultiInternetMode::automatic())},
      {R"({"dual_route":false})", prefs(ipc::ExitScope::automatic(), domain::DualRouteMode::Off, env_mi)},
      // dual_route from the machine's mode (adaptive: on), then the mode from dual_route: always.
      {"{}", prefs(ipc::ExitScope::automatic(), domain::DualRouteMode::Always, env_mi)},
      {" \t\r\n{} \n", prefs(ipc::ExitScope::automatic(), domain::DualRouteMode::Always, env_mi)},
      {R"({"dual_route":false,"dual_route_mode":"always"})",
       prefs(ipc::ExitScope::automatic(), domain::DualRouteMode::Always, env_mi)},
      {R"({"dual_route_mode":null,"dual_route":false})",
       prefs(ipc::ExitScope::automatic(), domain::DualRouteMode::Off, env_mi)},
      {R"({"exit_scope":{"fixed_pop":0}})", prefs(ipc::ExitScope::automatic(), domain::DualRouteMode::Always, env_mi)},
      {R"({"exit_scope":{"fixed_pop":7},"x":[1,{"y":2}]})",
       prefs(ipc::ExitScope::fixed_pop(7), domain::DualRouteMode::Always, env_mi)},
      {R"({"exit_scope":{"continent":" E U "}})",
       prefs(ipc::ExitScope::automatic(), domain::DualRouteMode::Always, env_mi)},
      {R"({"multi_internet":{"interface":" wlan0 "}})",
       prefs(ipc::ExitScope::automatic(), domain::DualRouteMode::Always, ipc::MultiInternetMode::interface(" wlan0 "))},
      {R"({"multi_internet":{"interface":"a\tb"}})",
       prefs(ipc::ExitScope::automatic(), domain::DualRouteMode::Always, env_mi)},
      {R"({"multi_internet":"off"})", prefs(ipc::ExitScope::automatic(), domain::DualRouteMode::Always, off)},
      {R"([{"region":"EU"},false])", prefs(ipc::ExitScope::region("EU"), domain::DualRouteMode::Off, env_mi)},
      {R"(["auto",true,"off","auto"])",
       prefs(ipc::ExitScope::automatic(), domain::DualRouteMode::Off, ipc::MultiInternetMode::automatic())},
      {"[]", prefs(ipc::ExitScope::automatic(), domain::DualRouteMode::Always, env_mi)},
      {R"(["auto",true,"off","auto",1])", std::nullopt},
      {R"({"dual_route":true,"dual_route":false})", std::nullopt},
      {R"({"dual_route":null})", std::nullopt},
      {R"({"exit_scope":null})", std::nullopt},
      {R"({"dual_route_mode":"sometimes"})", std::nullopt},
      {R"({"multi_internet":"wifi"})", std::nullopt},
      {R"({"dual_route":"yes"})", std::nullopt},
      {R"({} x)", std::nullopt},
      {"true", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_persisted_prefs(c.text, env), c.read);
  }
}

TEST(RoutePrefsFile, WrittenFormReadsBackAndDefaultsFollowTheMachine) {
  const PersistedPrefs p =
      prefs(ipc::ExitScope::continent("EU"), domain::DualRouteMode::Off, ipc::MultiInternetMode::interface("Wi \"1\""));
  const std::string text = persisted_prefs_json(p);
  EXPECT_EQ(text, R"({"exit_scope":{"continent":"EU"},"dual_route":false,"dual_route_mode":"off",)"
                  R"("multi_internet":{"interface":"Wi \"1\""}})");
  EXPECT_EQ(parse_persisted_prefs(text, PrefsDefaults{}), p);

  EXPECT_EQ(default_prefs(PrefsDefaults{domain::DualRouteMode::Off, ipc::MultiInternetMode::automatic()}),
            prefs(ipc::ExitScope::automatic(), domain::DualRouteMode::Off, ipc::MultiInternetMode::automatic()));
  EXPECT_EQ(default_prefs(PrefsDefaults{}),
            prefs(ipc::ExitScope::automatic(), domain::DualRouteMode::Adaptive, ipc::MultiInternetMode::off()));
}

TEST(RouteProfileSettings, ProfileIdsAndMachineDefaults) {
  struct Case {
    const char* why;
    MapEnvironment env;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"nothing set, policy off: the last step", {}, {"cs2"}},
      {"policy on: the compiled games with origins", {{"TERVIK_ROUTE_POLICY_V2", "1"}}, {"cs2"}},
      {"game list",
       {{"TERVIK_CATALOG_GAMES", " cs2 ,, cs2,dota2"}, {"TERVIK_CATALOG_GAME", "x"}},
       {"cs2", "cs2", "dota2"}},
      {"blank list falls to the single game",
       {{"TERVIK_CATALOG_GAMES", " , "}, {"TERVIK_CATALOG_GAME", " a,b "}},
       {"a,b"}},
      {"blank single game", {{"TERVIK_CATALOG_GAME", "  "}}, {"cs2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(route_profile_ids(load_route_profile_settings(c.env)), c.ids);
  }
  // The compiled step is skipped when no compiled game lists an origin.
  EXPECT_EQ(route_profile_ids(load_route_profile_settings(MapEnvironment{{"TERVIK_ROUTE_POLICY_V2", "1"}}), {}),
            std::vector<std::string>{"cs2"});

  const std::pair<const char*, bool> policy[] = {
      {"1", true}, {" 1", false}, {"1 ", false}, {"true", false}, {"", false}};
  for (const auto& [value, on] : policy) {
    SCOPED_TRACE(value);
    EXPECT_EQ(load_route_profile_settings(MapEnvironment{{"TERVIK_ROUTE_POLICY_V2", value}}).route_policy_v2, on);
  }
  const std::pair<const char*, domain::DualRouteMode> dual[] = {
      {" OFF ", domain::DualRouteMode::Off},      {"no", domain::DualRouteMode::Off},
      {"Always", domain::DualRouteMode::Always},  {"1", domain::DualRouteMode::Always},
      {"maybe", domain::DualRouteMode::Adaptive}, {" ", domain::DualRouteMode::Adaptive}};
  for (const auto& [value, mode] : dual) {
    SCOPED_TRACE(value);
    EXPECT_EQ(load_route_profile_settings(MapEnvironment{{"TERVIK_DUAL_ROUTE", value}}).defaults.dual_route_mode, mode);
  }
  EXPECT_EQ(load_route_profile_settings(MapEnvironment{{"TERVIK_MULTI_INTERNET", " Wi-Fi 2 "}}).defaults.multi_internet,
            ipc::MultiInternetMode::interface("Wi-Fi 2"));
  EXPECT_EQ(load_route_profile_settings(MapEnvironment{{"TERVIK_MULTI_INTERNET", "\xff"}}).defaults.multi_internet,
            ipc::MultiInternetMode::off())
      << "not UTF-8 counts as unset";

  EXPECT_EQ(load_route_profile_settings(MapEnvironment{}).relay_ewma_path, std::nullopt);
  EXPECT_EQ(load_route_profile_settings(MapEnvironment{{"TERVIK_RELAY_EWMA_PATH", ""}}).relay_ewma_path, std::nullopt);
  EXPECT_EQ(load_route_profile_settings(MapEnvironment{{"TERVIK_RELAY_EWMA_PATH", "/var/x "}}).relay_ewma_path,
            std::filesystem::path("/var/x "));
}

}  // namespace
}  // namespace tervik::hub
