#include "domain/dual_route.hpp"

#include <cctype>
#include <string>

#include "common/utf8.hpp"

namespace tervik::domain {

DualRouteMode parse_dual_route_setting(std::string_view value) {
  std::string v(trim_white_space(value));
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "0" || v == "no" || v == "off" || v == "false") return DualRouteMode::Off;
  if (v == "1" || v == "on" || v == "true" || v == "always") return DualRouteMode::Always;
  return DualRouteMode::Adaptive;
}

MultipathPolicy policy_for_dual_route(DualRouteMode mode) noexcept {
  switch (mode) {
    case DualRouteMode::Off:
      return MultipathPolicy::HotStandbyZeroRtt;
    case DualRouteMode::Always:
      return MultipathPolicy::LowestLatencyFirst;
    case DualRouteMode::Adaptive:
      break;
  }
  return MultipathPolicy::AdaptiveDuplication;
}

DualRouteMode dual_route_for_policy(MultipathPolicy policy) noexcept {
  switch (policy) {
    case MultipathPolicy::LowestLatencyFirst:
    case MultipathPolicy::DisjointPhysicalDuplication:
      return DualRouteMode::Always;
    case MultipathPolicy::HotStandbyZeroRtt:
      return DualRouteMode::Off;
    case MultipathPolicy::AdaptiveDuplication:
      break;
  }
  return DualRouteMode::Adaptive;
}

}  // namespace tervik::domain
