#include "hub/route_profile_service.hpp"

namespace tervik::hub {

RouteProfileService::~RouteProfileService() = default;  // the class's one out-of-line member: its vtable lives here

}  // namespace tervik::hub
