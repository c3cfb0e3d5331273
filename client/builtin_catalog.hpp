#pragma once
// The games the client knows by itself, fixed at build time: detection and the route lookups read it; the
// service's signed catalog is never consulted by the client.
#include <array>
#include <string_view>

namespace tervik::client {

struct BuiltinGame {
  std::string_view id;
  std::string_view name;
  std::array<std::string_view, 2> executables;  // lower case
  // Where a native install of the game lives, '/'-separated and lower case; a process whose image path
  // ends with one of these is the game even without an ".exe" name.
  std::array<std::string_view, 2> expected_origins;
};

inline constexpr std::array<BuiltinGame, 1> kBuiltinGames = {
    BuiltinGame{"cs2",
                "Counter-Strike 2",
                {"cs2", "cs2.exe"},
                {"steamapps/common/counter-strike global offensive/game/bin/win64/cs2.exe",
                 "steamapps/common/counter-strike global offensive/game/bin/linuxsteamrt64/cs2"}}};

}  // namespace tervik::client
