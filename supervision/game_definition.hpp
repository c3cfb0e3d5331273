#pragma once
// The routing knowledge built into the service for one game: its identity and the destination policy and egress
// preference its sessions' routers get.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervision/router_records.hpp"

namespace tervik::supervision {

struct GameRoutingDefinition {
  std::string game_id;
  std::string name;
  std::vector<std::string> executables;
  std::vector<std::string> dedicated_executables;
  DestinationPolicy destination_policy;
  std::vector<std::string> source_tags;
  std::uint8_t egress_preference = 0;
};

/// Counter-Strike 2: flows to ports 3478 and 3479 go direct; every other flow is routed.
[[nodiscard]] GameRoutingDefinition builtin_cs2_game();

/// The definition a session of this game id gets: Counter-Strike 2's for exactly "cs2", none otherwise.
[[nodiscard]] std::optional<GameRoutingDefinition> builtin_game_for(std::string_view game_id);

}  // namespace tervik::supervision
