#pragma once
// The route-profile store as the IPC server reaches it. The routing hub implements it.
#include <string>

#include "ipc/request.hpp"
#include "ipc/response.hpp"

namespace tervik::hub {

/// The route-profile store; each operation returns the reply the store builds (a route profile summary, the
/// list, or an error reply with the store's codes).
class RouteProfileService {
 public:
  virtual ~RouteProfileService();
  [[nodiscard]] virtual ipc::IpcResponse list_route_profiles() = 0;
  [[nodiscard]] virtual ipc::IpcResponse get_route_profile(const std::string& profile_id) = 0;
  [[nodiscard]] virtual ipc::IpcResponse set_route_profile(const std::string& profile_id, bool enabled) = 0;
  [[nodiscard]] virtual ipc::IpcResponse set_route_preferences(const ipc::IpcRequest::SetRoutePreferences& request) = 0;
};

}  // namespace tervik::hub
