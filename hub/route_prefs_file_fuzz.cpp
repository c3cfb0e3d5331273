// Reads arbitrary bytes as a preferences file; what it accepts must survive being written: the written form
// reads back to the same preferences.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hub/route_prefs_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tervik::hub::PrefsDefaults defaults{tervik::domain::DualRouteMode::Off,
                                            tervik::ipc::MultiInternetMode::automatic()};
  const auto prefs = tervik::hub::parse_persisted_prefs(text, defaults);
  if (!prefs) return 0;
  if (prefs->dual_route != (prefs->dual_route_mode != tervik::domain::DualRouteMode::Off)) std::abort();
  const auto back = tervik::hub::parse_persisted_prefs(tervik::hub::persisted_prefs_json(*prefs), defaults);
  if (!back || *back != *prefs) std::abort();
  return 0;
}
