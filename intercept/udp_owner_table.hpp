#pragma once
// Which processes own which local UDP ports: a snapshot of the system's IPv4 UDP endpoints, read through a
// table function with the buffer growth loop the system's table call needs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/udp_owner_table.hpp"

namespace tervik::intercept {

/// Where the table comes from. An empty function stands for a system without the table call.
using UdpTableSource = platform::UdpTableFn;
/// The machine's own table (/proc).
[[nodiscard]] UdpTableSource system_udp_table();

inline constexpr std::size_t kUdpTableInitialBuffer = 65'536;

/// The table's rows. Errors (text): "GetExtendedUdpTable not found in iphlpapi.dll",
/// "GetExtendedUdpTable returned Win32 error code <n>".
[[nodiscard]] std::expected<std::vector<platform::UdpTableRow>, std::string> query_udp_owner_table(
    const UdpTableSource& source);

/// (local port, process id) per row in table order, with the performance-counter time taken just before reading.
struct OwnerSnapshot {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> pairs;
  std::int64_t taken_at = 0;
};
/// Nothing when the table cannot be read (logged at debug level).
[[nodiscard]] std::optional<OwnerSnapshot> snapshot_udp_owners(const UdpTableSource& source);

/// Sorted non-zero local ports that `pid` owns and no other process owns.
[[nodiscard]] std::expected<std::vector<std::uint16_t>, std::string> owned_udp_ports(std::uint32_t pid,
                                                                                     const UdpTableSource& source);

}  // namespace tervik::intercept
