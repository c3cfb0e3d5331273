#include "service/service_switches.hpp"

#include "common/settings_table.hpp"

namespace tervik::service {
namespace {

using Applied = std::expected<void, std::string>;
using Row = SettingRow<ServiceSwitches, std::string>;

// Values are compared exactly, untrimmed.
constexpr Row kSwitchRows[] = {
    {"TERVIK_ROUTE_POLICY_V2", VarRule::Unicode,
     [](ServiceSwitches& s, std::string_view v, std::string_view) -> Applied {
       s.route_policy_v2 = v == "1";
       return {};
     }},
    {"TERVIK_GAME_CAPTURE", VarRule::Unicode,
     [](ServiceSwitches& s, std::string_view v, std::string_view) -> Applied {
       s.game_capture = v != "none";
       return {};
     }},
    {"TERVIK_DATAPATH_BACKEND", VarRule::Unicode,
     [](ServiceSwitches& s, std::string_view v, std::string_view) -> Applied {
       s.interception_backend = intercept::datapath_backend_from_value(v);
       return {};
     }},
};

}  // namespace

ServiceSwitches load_service_switches(const Environment& env) {
  ServiceSwitches s;
  (void)read_settings<ServiceSwitches, std::string>(env, kSwitchRows, s);  // no row fails
  return s;
}

}  // namespace tervik::service
