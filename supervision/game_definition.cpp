#include "supervision/game_definition.hpp"

namespace tervik::supervision {

GameRoutingDefinition builtin_cs2_game() {
  constexpr auto route = static_cast<std::uint8_t>(PolicyAction::Route);
  constexpr auto bypass = static_cast<std::uint8_t>(PolicyAction::Bypass);
  GameRoutingDefinition d;
  d.game_id = "cs2";
  d.name = "Counter-Strike 2";
  d.executables = {"cs2.exe", "cs2"};
  d.dedicated_executables = {"cs2_dedicated.exe"};
  d.destination_policy.rules = {
      {1, 3478, 3479, bypass, std::nullopt},
      {0, 0, 0, route, domain::DestinationClass::sdr_session},
      {0, 0, 0, route, domain::DestinationClass::sdr_ping},
      {1, 27015, 27099, route, domain::DestinationClass::community},
  };
  d.destination_policy.default_action = route;
  d.source_tags = {"valve:sdr:730"};
  d.egress_preference = 0;
  return d;
}

std::optional<GameRoutingDefinition> builtin_game_for(std::string_view game_id) {
  if (game_id == "cs2") return builtin_cs2_game();
  return std::nullopt;
}

}  // namespace tervik::supervision
