#pragma once
// A route profile's preferences file: one compact JSON object of the four preferences, read leniently (an
// object by member name or an array by position) and refused as a whole when any value is of the wrong kind.
#include <optional>
#include <string>
#include <string_view>

#include "ipc/values.hpp"

namespace tervik::hub {

struct PersistedPrefs {
  ipc::ExitScope exit_scope = ipc::ExitScope::automatic();
  bool dual_route = true;
  domain::DualRouteMode dual_route_mode = domain::DualRouteMode::Adaptive;
  ipc::MultiInternetMode multi_internet = ipc::MultiInternetMode::off();
  friend bool operator==(const PersistedPrefs&, const PersistedPrefs&) = default;
};

/// The machine-wide settings that fill in what a profile has not stored.
struct PrefsDefaults {
  domain::DualRouteMode dual_route_mode = domain::DualRouteMode::Adaptive;
  ipc::MultiInternetMode multi_internet = ipc::MultiInternetMode::off();
};

/// The preferences of a profile without a (readable) file: exit scope auto and the machine-wide settings.
[[nodiscard]] PersistedPrefs default_prefs(const PrefsDefaults& defaults);

/// The file's text: {"exit_scope":...,"dual_route":...,"dual_route_mode":...,"multi_internet":...}, compact,
/// no final line break.
[[nodiscard]] std::string persisted_prefs_json(const PersistedPrefs& prefs);

/// Reads a file's text. None when it does not parse: not an object or array, a repeated member, a fifth array
/// value, a value of the wrong kind or an unknown variant (null is taken only for dual_route_mode). Members left
/// out are filled from `defaults`; an exit scope or an interface name that fails its check falls back to auto or
/// to the machine-wide multi-internet setting.
[[nodiscard]] std::optional<PersistedPrefs> parse_persisted_prefs(std::string_view text, const PrefsDefaults& defaults);

}  // namespace tervik::hub
