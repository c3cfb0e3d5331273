#include "safety/safety_service.hpp"

namespace tervik::safety {

SafetyService::~SafetyService() = default;  // the class's one out-of-line member: its vtable lives here

}  // namespace tervik::safety
