#pragma once
// The service's view of the machine's adapters: the inventory of physical IPv4 adapters, taken from the system
// at every call; the local address and interface of the default route; an adapter found by address or index,
// with the label sessions report it under; the first-leg cache keyed by the default route's interface; and
// the list records of the list_physical_interfaces reply with the roles sessions give the adapters.
//
// Nothing here runs on its own or keeps state, apart from the first-leg cache, which lives in the capture
// registry's state and whose lock the caller holds. Inventory calls block on the system and allocate: they run
// on supervision and request paths, never per packet.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "intercept/capture_registry.hpp"
#include "ipc/interfaces.hpp"
#include "platform/adapter_list.hpp"

namespace tervik::hub {

/// One inventory entry. Addresses are numbers in host order (10.0.0.2 is 0x0a000002).
struct PhysicalInterface {
  std::string name;  // friendly name, else description, else "if" and the index
  std::optional<std::uint32_t> if_index;
  std::optional<std::uint32_t> ipv4_addr;  // the first usable unicast address
  bool is_up = false;
  bool is_default_gateway = false;  // has an IPv4 gateway other than 0.0.0.0
  domain::InterfaceMedium medium = domain::InterfaceMedium::Other;
  friend bool operator==(const PhysicalInterface&, const PhysicalInterface&) = default;
};

/// The adapter a path uses.
struct PathInterface {
  std::optional<std::string> name;  // absent when no inventory entry matched
  std::uint32_t ipv4_addr = 0;
  std::uint32_t if_index = 0;  // 0: unknown
  domain::InterfaceMedium medium = domain::InterfaceMedium::Other;
  friend bool operator==(const PathInterface&, const PathInterface&) = default;
};

/// The first-leg cache and its key: the default route's (local address, interface index).
using InterfaceKey = intercept::RouteInterface;
using FirstLegCache = intercept::FirstLegCache;

/// True for an address an adapter can carry a path from: not 0.0.0.0, not 127.0.0.0/8, not 169.254.0.0/16.
[[nodiscard]] bool is_usable_ipv4(std::uint32_t addr) noexcept;

/// The physical adapters: loopback, tunnels, adapters without index and virtual adapters left out; adapters
/// with a gateway first, then by medium (Ethernet, WiFi, Cellular5G, Other), then by name in byte order. Empty
/// when the system cannot list them.
[[nodiscard]] std::vector<PhysicalInterface> enumerate_physical_interfaces(platform::AdapterSystem& system);

/// A copy of `kept`, or a fresh inventory when none is kept.
[[nodiscard]] std::vector<PhysicalInterface> cached_interfaces(
    const std::optional<std::vector<PhysicalInterface>>& kept, platform::AdapterSystem& system);

/// The default route's key, learnt from a UDP socket connected to 1.1.1.1:53 (nothing is sent) and the route
/// to 1.1.1.1. Never fails: (0.0.0.0, 0) without a local address, index 0 for a loopback address or when the
/// interface is unknown.
[[nodiscard]] InterfaceKey default_route_interface(platform::AdapterSystem& system);

/// The first inventory entry holding `addr`, or with `if_index` when that is not 0; name absent and medium
/// Other when none does.
[[nodiscard]] PathInterface find_interface(std::span<const PhysicalInterface> inventory, std::uint32_t addr,
                                           std::uint32_t if_index);
[[nodiscard]] PathInterface find_interface(platform::AdapterSystem& system, std::uint32_t addr, std::uint32_t if_index);

/// The name; else "if" and the index; else the address in dotted form.
[[nodiscard]] std::string interface_label(const PathInterface& path);

/// Sweeps every entry 90 s old or older (an entry stored after `now` stays), then a copy of the key's list.
[[nodiscard]] std::vector<routing::FirstLegSample> lookup_first_legs(FirstLegCache& cache, const InterfaceKey& key,
                                                                     MonoTime now);
/// Keeps `first_legs` under the key from `now`; an empty list leaves the cache as it is.
void store_first_legs(FirstLegCache& cache, const InterfaceKey& key, std::vector<routing::FirstLegSample> first_legs,
                      MonoTime now);

/// The reply records of the inventory, in its order, without round-trip times or roles.
[[nodiscard]] std::vector<ipc::PhysicalInterfaceStatus> interface_status_records(
    std::span<const PhysicalInterface> inventory);

/// Lays the manual sessions' path records over the inventory's: a path record whose name equals an inventory
/// record's exactly gives it its round-trip time and role; any other is appended.
void overlay_session_paths(std::vector<ipc::PhysicalInterfaceStatus>& records,
                           std::span<const ipc::PhysicalInterfaceStatus> session_paths);

/// (adapter name, role): "active", "backup" or "hot_standby".
struct InterfaceRole {
  std::string name;
  std::string role;
};

/// What an automatic session's router tells of its paths: the primary's adapter, the secondary's if any, and
/// whether its multipath policy is hot standby (what route status sets for dual-route mode off).
struct SessionPathInterfaces {
  std::string primary;
  std::optional<std::string> secondary;
  bool hot_standby = false;
};

/// The role pairs of automatic sessions, in order: (primary, "active") for each, then (secondary, "hot_standby" or
/// "backup") when the secondary is another adapter than the primary (ASCII case ignored).
[[nodiscard]] std::vector<InterfaceRole> interface_roles(std::span<const SessionPathInterfaces> sessions);

/// Sets the role of the first record whose name equals the pair's ignoring ASCII case; pairs in order, a later
/// one overriding; a pair without such record is dropped.
void apply_interface_roles(std::vector<ipc::PhysicalInterfaceStatus>& records, std::span<const InterfaceRole> roles);

}  // namespace tervik::hub
