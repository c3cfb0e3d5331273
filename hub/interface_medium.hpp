#pragma once
// What kind of link an adapter is, which adapters are virtual and never carry a relay path, and the
// machine-wide multi-internet setting. Pure functions over names and the adapter's interface type.
#include <cstdint>
#include <string>
#include <string_view>

#include "ipc/interfaces.hpp"
#include "ipc/values.hpp"

namespace tervik::hub {

/// True when the description or the friendly name (ASCII case ignored) names a virtual switch, VPN or
/// transition adapter: those never carry a path.
[[nodiscard]] bool is_virtual_interface(std::string_view description, std::string_view friendly_name);

/// The adapter's medium from its interface type (platform/adapter_list.hpp) and names; mobile-link words outrank the
/// type so that a tethered phone showing up as Ethernet counts as cellular.
[[nodiscard]] domain::InterfaceMedium classify_interface_medium(std::uint32_t if_type, std::string_view friendly_name,
                                                                std::string_view description);

/// The name-based part of the classification.
[[nodiscard]] domain::InterfaceMedium medium_from_name(std::string_view name);

/// An interface name a preference may carry: trimmed, 1 to 128 bytes, no control character (C0, DEL, C1).
[[nodiscard]] bool is_acceptable_interface_name(std::string_view trimmed_name);

/// A value of TERVIK_MULTI_INTERNET: blank -> off; "0", "no", "off", "false" -> off; "1", "on", "true", "auto"
/// -> auto (trimmed, ASCII case ignored); anything else names an adapter (trimmed, case kept), or is off when
/// that name is not acceptable.
[[nodiscard]] ipc::MultiInternetMode parse_multi_internet_setting(std::string_view value);

}  // namespace tervik::hub
