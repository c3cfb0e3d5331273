#include "client/pipe_call.hpp"

#include <array>

namespace tervik::client {

std::chrono::milliseconds ipc_time_limit(std::string_view tag) noexcept {
  static constexpr std::array<std::string_view, 8> kSlow = {
      "start_game_session",  "stop_game_session",  "migrate_game_session", "set_route_profile",
      "set_route_preferences", "get_datapath_stats", "get_security_events", "list_physical_interfaces"};
  for (auto slow : kSlow) {
    if (tag == slow) return std::chrono::seconds(8);
  }
  return std::chrono::seconds(2);
}

}  // namespace tervik::client
