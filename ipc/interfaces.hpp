#pragma once
// Interface and safety-event records of the pipe: the machine's adapters, the multi-internet state of a route
// decision, and the safety events of the service.
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/interface_medium.hpp"
#include "ipc/debug_print.hpp"
#include "ipc/values.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"

namespace tervik::ipc {

/// An adapter's medium; on the wire "ethernet", "wi_fi", "cellular_5g", "other".
using domain::InterfaceMedium;

void debug_print(DebugFmt& f, InterfaceMedium m);  // Ethernet, WiFi, Cellular5G, Other

struct PhysicalInterfaceStatus {
  std::string name;
  InterfaceMedium medium = InterfaceMedium::Other;
  std::optional<Ipv4Octets> ipv4_addr;  // written as null when absent
  bool is_up = false;
  bool is_default_gateway = false;
  std::optional<std::uint32_t> if_index;   // omitted when absent
  std::optional<double> rtt_ms;            // omitted when absent; null when not finite
  std::optional<std::string> active_role;  // "active", "backup", "hot_standby"; omitted when absent
  friend bool operator==(const PhysicalInterfaceStatus&, const PhysicalInterfaceStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(PhysicalInterfaceStatus, (),
                      (name, medium, ipv4_addr, is_up, is_default_gateway, if_index, rtt_ms, active_role))

struct MultiInternetStatus {
  std::string primary_interface;
  InterfaceMedium primary_medium = InterfaceMedium::Other;
  std::optional<std::string> secondary_interface;
  std::optional<InterfaceMedium> secondary_medium;
  bool active = false;
  bool failover_active = false;
  std::optional<std::string> detail;
  friend bool operator==(const MultiInternetStatus&, const MultiInternetStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(MultiInternetStatus, (),
                      (primary_interface, primary_medium, secondary_interface, secondary_medium, active,
                       failover_active, detail))

struct SafetyEvent {
  std::uint64_t timestamp_ms = 0;
  std::string event_type;  // "killswitch_bypass" from the kill-switch service
  std::string game_id;
  std::string game_name;
  std::uint32_t pid = 0;
  std::string action;  // "reverted_to_native_bypass" from the kill-switch service
  std::string reason;
  friend bool operator==(const SafetyEvent&, const SafetyEvent&) = default;
};
BOOST_DESCRIBE_STRUCT(SafetyEvent, (), (timestamp_ms, event_type, game_id, game_name, pid, action, reason))

[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, PhysicalInterfaceStatus& out);
void write_json(json::JsonWriter& w, const PhysicalInterfaceStatus& v);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, MultiInternetStatus& out);
void write_json(json::JsonWriter& w, const MultiInternetStatus& v);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, SafetyEvent& out);
void write_json(json::JsonWriter& w, const SafetyEvent& v);

}  // namespace tervik::ipc

// A domain enumeration's JSON form lives with the JSON readers and writers, where lookup by argument finds it.
namespace tervik::json {

[[nodiscard]] JsonStatus read_json(const JsonValue& v, domain::InterfaceMedium& out);
void write_json(JsonWriter& w, domain::InterfaceMedium m);

}  // namespace tervik::json
