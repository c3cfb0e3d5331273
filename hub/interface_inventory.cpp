#include "hub/interface_inventory.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/ascii_case.hpp"
#include "common/utf8.hpp"
#include "hub/interface_medium.hpp"
#include "intercept/capture_supervision.hpp"

namespace tervik::hub {
namespace {

constexpr std::uint32_t kProbeAddress = 0x01010101;  // 1.1.1.1: only the route to it is asked for
constexpr std::uint16_t kProbePort = 53;

ipc::Ipv4Octets octets(std::uint32_t addr) {
  return {static_cast<std::uint8_t>(addr >> 24), static_cast<std::uint8_t>(addr >> 16),
          static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr)};
}

bool is_loopback(std::uint32_t addr) {
  return (addr >> 24) == 127;
}

}  // namespace

bool is_usable_ipv4(std::uint32_t addr) noexcept {
  return addr != 0 && !is_loopback(addr) && (addr >> 16) != 0xA9FE;
}

std::vector<PhysicalInterface> enumerate_physical_interfaces(platform::AdapterSystem& system) {
  auto adapters = system.adapters();
  if (!adapters) return {};
  std::vector<PhysicalInterface> out;
  for (const auto& a : *adapters) {
    if (a.if_type == platform::kIfTypeSoftwareLoopback || a.if_type == platform::kIfTypeTunnel) continue;
    if (a.if_index == 0) continue;
    const std::string_view friendly = trim_white_space(a.friendly_name);
    const std::string_view description = trim_white_space(a.description);
    if (is_virtual_interface(description, friendly)) continue;

    PhysicalInterface p;
    p.medium = classify_interface_medium(a.if_type, friendly, description);
    if (const auto it = std::ranges::find_if(a.ipv4_unicast, is_usable_ipv4); it != a.ipv4_unicast.end()) {
      p.ipv4_addr = *it;
    }
    p.is_default_gateway = std::ranges::any_of(a.ipv4_gateways, [](std::uint32_t g) { return g != 0; });
    p.is_up = a.oper_up;
    p.if_index = a.if_index;
    p.name = !friendly.empty()      ? std::string(friendly)
             : !description.empty() ? std::string(description)
                                    : fmt::format("if{}", a.if_index);
    out.push_back(std::move(p));
  }
  std::ranges::stable_sort(out, [](const PhysicalInterface& x, const PhysicalInterface& y) {
    if (x.is_default_gateway != y.is_default_gateway) return x.is_default_gateway;
    if (x.medium != y.medium) return x.medium < y.medium;
    return x.name < y.name;  // bytes; a prefix first
  });
  return out;
}

std::vector<PhysicalInterface> cached_interfaces(const std::optional<std::vector<PhysicalInterface>>& kept,
                                                 platform::AdapterSystem& system) {
  return kept ? *kept : enumerate_physical_interfaces(system);
}

InterfaceKey default_route_interface(platform::AdapterSystem& system) {
  const auto local = system.route_source_address(kProbeAddress, kProbePort);
  if (!local || *local == 0) return {};
  if (is_loopback(*local)) return {*local, 0};
  const auto index = system.best_interface(kProbeAddress);
  if (!index) return {*local, 0};
  return {*local, *index};
}

PathInterface find_interface(std::span<const PhysicalInterface> inventory, std::uint32_t addr, std::uint32_t if_index) {
  PathInterface out;
  out.ipv4_addr = addr;
  out.if_index = if_index;
  const auto it = std::ranges::find_if(inventory, [&](const PhysicalInterface& p) {
    return p.ipv4_addr == addr || (if_index != 0 && p.if_index == if_index);
  });
  if (it != inventory.end()) {
    out.name = it->name;
    out.medium = it->medium;
  }
  return out;
}

PathInterface find_interface(platform::AdapterSystem& system, std::uint32_t addr, std::uint32_t if_index) {
  return find_interface(enumerate_physical_interfaces(system), addr, if_index);
}

std::string interface_label(const PathInterface& path) {
  if (path.name && !path.name->empty()) return *path.name;
  if (path.if_index != 0) return fmt::format("if{}", path.if_index);
  return ipc::format_ipv4_text(octets(path.ipv4_addr));
}

std::vector<routing::FirstLegSample> lookup_first_legs(FirstLegCache& cache, const InterfaceKey& key, MonoTime now) {
  return intercept::read_first_leg_cache(cache, key, now);
}

void store_first_legs(FirstLegCache& cache, const InterfaceKey& key, std::vector<routing::FirstLegSample> first_legs,
                      MonoTime now) {
  if (first_legs.empty()) return;
  cache[key] = intercept::FirstLegCacheEntry{now, std::move(first_legs)};
}

std::vector<ipc::PhysicalInterfaceStatus> interface_status_records(std::span<const PhysicalInterface> inventory) {
  std::vector<ipc::PhysicalInterfaceStatus> out;
  out.reserve(inventory.size());
  for (const auto& p : inventory) {
    ipc::PhysicalInterfaceStatus s;
    s.name = p.name;
    s.medium = p.medium;
    if (p.ipv4_addr) s.ipv4_addr = octets(*p.ipv4_addr);
    s.is_up = p.is_up;
    s.is_default_gateway = p.is_default_gateway;
    s.if_index = p.if_index;
    out.push_back(std::move(s));
  }
  return out;
}

void overlay_session_paths(std::vector<ipc::PhysicalInterfaceStatus>& records,
                           std::span<const ipc::PhysicalInterfaceStatus> session_paths) {
  for (const auto& path : session_paths) {
    const auto it = std::ranges::find(records, path.name, &ipc::PhysicalInterfaceStatus::name);
    if (it == records.end()) {
      records.push_back(path);
      continue;
    }
    it->rtt_ms = path.rtt_ms;
    it->active_role = path.active_role;
  }
}

std::vector<InterfaceRole> interface_roles(std::span<const SessionPathInterfaces> sessions) {
  std::vector<InterfaceRole> out;
  for (const auto& s : sessions) {
    out.push_back({s.primary, "active"});
    if (s.secondary && !equal_ignoring_ascii_case(*s.secondary, s.primary)) {
      out.push_back({*s.secondary, s.hot_standby ? "hot_standby" : "backup"});
    }
  }
  return out;
}

void apply_interface_roles(std::vector<ipc::PhysicalInterfaceStatus>& records, std::span<const InterfaceRole> roles) {
  for (const auto& pair : roles) {
    const auto it = std::ranges::find_if(
        records, [&](const ipc::PhysicalInterfaceStatus& r) { return equal_ignoring_ascii_case(r.name, pair.name); });
    if (it != records.end()) it->active_role = pair.role;
  }
}

}  // namespace tervik::hub
