#pragma once
// The machine's IPv4 adapters as the routing hub asks for them: one record per adapter with its interface
// type, names, state, unicast addresses and default-route gateways, plus the two route questions the hub asks
// (which local address a connected UDP socket would take, which interface reaches an address). Our stand-in
// for the system's adapter-addresses and best-interface lookups; the Linux implementation is in
// adapter_list_linux.hpp. Every call asks the system afresh and keeps nothing.
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace tervik::platform {

/// Interface types (IANA ifType) adapter records carry.
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypePpp = 23;
inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kIfTypeIeee80211 = 71;
inline constexpr std::uint32_t kIfTypeTunnel = 131;
inline constexpr std::uint32_t kIfTypeMobileBroadbandGsm = 243;
inline constexpr std::uint32_t kIfTypeMobileBroadbandCdma = 244;

/// IPv4 addresses are numbers in host order: 10.0.0.2 is 0x0a000002.
struct AdapterRecord {
  std::uint32_t if_index = 0;
  std::uint32_t if_type = kIfTypeOther;
  std::string friendly_name;
  std::string description;
  bool oper_up = false;
  std::vector<std::uint32_t> ipv4_unicast;   // in the system's order
  std::vector<std::uint32_t> ipv4_gateways;  // of the adapter's default routes
  friend bool operator==(const AdapterRecord&, const AdapterRecord&) = default;
};

class AdapterSystem {
 public:
  virtual ~AdapterSystem() = default;
  /// The adapters in the system's order. Errors: the system's, when it cannot list them.
  [[nodiscard]] virtual std::expected<std::vector<AdapterRecord>, std::error_code> adapters() = 0;
  /// The local address a UDP socket connected to dst:port takes; no datagram is sent. Errors: the socket's.
  [[nodiscard]] virtual std::expected<std::uint32_t, std::error_code> route_source_address(std::uint32_t dst,
                                                                                           std::uint16_t port) = 0;
  /// The index of the interface that reaches dst. Errors: the route lookup's (no route among them).
  [[nodiscard]] virtual std::expected<std::uint32_t, std::error_code> best_interface(std::uint32_t dst) = 0;
};

}  // namespace tervik::platform
