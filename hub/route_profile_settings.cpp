#include "hub/route_profile_settings.hpp"

#include <algorithm>

#include "common/ascii_case.hpp"
#include "common/settings_table.hpp"
#include "common/utf8.hpp"
#include "domain/dual_route.hpp"
#include "hub/interface_medium.hpp"

namespace tervik::hub {
namespace {

using Applied = std::expected<void, std::string>;
using Row = SettingRow<RouteProfileSettings, std::string>;

constexpr Row kRows[] = {
    // Exact and untrimmed: only "1" offers automatic routing.
    {"TERVIK_ROUTE_POLICY_V2", VarRule::Unicode,
     [](RouteProfileSettings& s, std::string_view v, std::string_view) -> Applied {
       s.route_policy_v2 = v == "1";
       return {};
     }},
    {"TERVIK_DUAL_ROUTE", VarRule::Set,
     [](RouteProfileSettings& s, std::string_view v, std::string_view) -> Applied {
       s.defaults.dual_route_mode = domain::parse_dual_route_setting(v);
       return {};
     }},
    {"TERVIK_MULTI_INTERNET", VarRule::Set,
     [](RouteProfileSettings& s, std::string_view v, std::string_view) -> Applied {
       s.defaults.multi_internet = parse_multi_internet_setting(v);
       return {};
     }},
    {"TERVIK_CATALOG_GAMES", VarRule::Unicode,
     [](RouteProfileSettings& s, std::string_view v, std::string_view) -> Applied {
       for (std::string_view item : split_list_items(v)) s.catalog_games.emplace_back(item);
       return {};
     }},
    {"TERVIK_CATALOG_GAME", VarRule::Set,
     [](RouteProfileSettings& s, std::string_view v, std::string_view) -> Applied {
       s.catalog_game = std::string(trim_white_space(v));
       return {};
     }},
    {"TERVIK_RELAY_EWMA_PATH", VarRule::Unicode,
     [](RouteProfileSettings& s, std::string_view v, std::string_view) -> Applied {
       if (!v.empty()) s.relay_ewma_path = std::filesystem::path(v);
       return {};
     }},
};

}  // namespace

RouteProfileSettings load_route_profile_settings(const Environment& env) {
  RouteProfileSettings s;
  (void)read_settings<RouteProfileSettings, std::string>(env, kRows, s);  // no row fails
  s.stable_probe_interval = supervision::stable_probe_interval(env);
  return s;
}

std::vector<std::string> route_profile_ids(const RouteProfileSettings& settings,
                                           std::span<const std::string_view> compiled_with_origins) {
  if (!settings.catalog_games.empty()) return settings.catalog_games;
  if (!settings.catalog_game.empty()) return {settings.catalog_game};
  if (settings.route_policy_v2 && !compiled_with_origins.empty()) {
    return std::vector<std::string>(compiled_with_origins.begin(), compiled_with_origins.end());
  }
  return {"cs2"};
}

}  // namespace tervik::hub
