#pragma once
// The nftables side of the Linux capture: one table per running capture, written as one transaction through
// libnftables and removed by name. Packets of the captured sockets get a divert mark in a route-type output
// chain (a changed mark makes the kernel route the packet again, into the fwmark table), and come back in on
// lo, where the prerouting chain hands them to the capture's transparent listener. The service's own sockets
// carry kOwnMark and are never diverted.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intercept/game_capture.hpp"
#include "intercept/policy_route.hpp"

namespace tervik::intercept::nft {

/// Every table of ours starts with this; a restarted service removes every such table it finds.
inline constexpr std::string_view kTablePrefix = "halvora_capture_";
/// Divert marks are kDivertMarkBase | slot; the fwmark rule matches them under kDivertMarkMask.
inline constexpr std::uint32_t kDivertMarkBase = 0x48560000;
inline constexpr std::uint32_t kDivertMarkMask = 0xffff0000;
inline constexpr std::uint32_t kMaxSlot = 0xffff;
/// SO_MARK of the service's own capture sockets; outside the divert mask.
inline constexpr std::uint32_t kOwnMark = 0x48570000;
/// The fwmark rule's priority and the routing table it looks up: how a restart finds them again.
inline constexpr std::uint32_t kRulePriority = 18518;
inline constexpr std::uint32_t kRouteTable = 18518;

[[nodiscard]] constexpr std::uint32_t divert_mark(std::uint32_t slot) {
  return kDivertMarkBase | slot;
}
[[nodiscard]] constexpr PolicyRoute capture_policy_route() {
  return {kDivertMarkBase, kDivertMarkMask, kRouteTable, kRulePriority};
}

/// A socket cgroup v2 match as nft names it: the path below /sys/fs/cgroup and the depth below the cgroup2 root.
struct CgroupMatch {
  std::string nft_path;
  unsigned level = 0;
};

/// What one capture diverts. A datagram is diverted when it is IPv4 UDP, its destination is not on 127/8 (unless
/// `include_loopback`), it goes to `destination` when one is set, and it comes from one of `source_ports` or from a
/// socket created in `cgroup`.
struct CaptureRuleSpec {
  std::uint32_t slot = 1;
  std::uint16_t listener_port = 0;
  std::vector<std::uint16_t> source_ports;
  std::optional<Ipv4Endpoint> destination;
  std::optional<CgroupMatch> cgroup;
  bool include_loopback = false;
};

[[nodiscard]] std::string table_name(std::uint32_t slot);

/// The whole transaction that (re)creates the capture's table: an existing table of that name is replaced.
[[nodiscard]] std::string ruleset_text(const CaptureRuleSpec& spec);

/// Runs `commands` as one libnftables transaction in the caller's network namespace; the listing output on
/// success, nft's own error text on failure.
[[nodiscard]] std::expected<std::string, std::string> run_nft(const std::string& commands);

[[nodiscard]] std::expected<void, std::string> install_capture_table(const CaptureRuleSpec& spec);
/// Deletes the capture's table; a table that does not exist is not an error.
[[nodiscard]] std::expected<void, std::string> remove_capture_table(std::uint32_t slot);
/// The names of every table of ours in the inet family.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> capture_tables();
/// Removes every table of ours; the number removed.
[[nodiscard]] std::expected<std::size_t, std::string> remove_capture_tables();
/// Every table of ours as `nft list table` prints it; empty when none.
[[nodiscard]] std::expected<std::string, std::string> list_capture_tables();

/// Table names of ours in `nft list tables` output.
[[nodiscard]] std::vector<std::string> capture_tables_in_listing(std::string_view listing);

}  // namespace tervik::intercept::nft
