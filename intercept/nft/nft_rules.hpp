#pragma once
// The nftables side of the Linux capture: one table per running capture, written as one transaction through
// libnftables over a netlink socket the capture holds, and owned by that socket where the kernel allows. Packets of the
// captured sockets get a divert mark in a route-type output chain (a changed mark makes the kernel route the packet
// again, into the fwmark table), and come back in on lo, where the prerouting chain hands them to the capture's
// transparent listener. The service's own sockets carry kOwnMark and are never diverted.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intercept/game_capture.hpp"
#include "intercept/nft/policy_route.hpp"

struct nft_ctx;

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

/// The transaction that (re)creates the capture's table. An `owned` table carries the owner flag: the kernel removes
/// it when the netlink socket that made it closes. `ours_in_place`: the table exists and is this socket's, and is
/// deleted by name (the kernel refuses the add that otherwise replaces a leftover of the same name, because it
/// would clear the flag).
[[nodiscard]] std::string ruleset_text(const CaptureRuleSpec& spec, bool owned = true, bool ours_in_place = false);

/// Runs `commands` as one libnftables transaction in the caller's network namespace; the listing output on
/// success, nft's own error text on failure.
[[nodiscard]] std::expected<std::string, std::string> run_nft(const std::string& commands);

/// One capture's table, made and held through a netlink socket of its own that lives as long as the capture.
/// Where the kernel has owned tables (5.12 and later) the table belongs to that socket, so it disappears with the
/// socket, a crash of the service included, and the game's datagrams leave directly again; no other socket may
/// change it. Where the kernel lacks them, the table is made without the flag (logged once) and only the next
/// start's clean-up removes what a crash left. One thread at a time uses it.
class CaptureTable {
 public:
  /// Opens the socket in the caller's network namespace, which stays the table's whichever thread uses it later.
  [[nodiscard]] static std::expected<std::unique_ptr<CaptureTable>, std::string> open(std::uint32_t slot);
  /// Removes the table (a failure is logged), then closes the socket.
  ~CaptureTable();
  CaptureTable(const CaptureTable&) = delete;
  CaptureTable& operator=(const CaptureTable&) = delete;

  /// Creates the table, or replaces it as one transaction; a leftover of the same name is replaced.
  [[nodiscard]] std::expected<void, std::string> install(const CaptureRuleSpec& spec);
  /// Deletes the table; nothing installed is not an error.
  [[nodiscard]] std::expected<void, std::string> remove();
  [[nodiscard]] bool installed() const noexcept { return installed_; }
  /// Whether the kernel holds the table for this socket (false where it lacks owned tables).
  [[nodiscard]] bool owned() const noexcept { return owned_; }

 private:
  struct CtxFree {
    void operator()(nft_ctx* c) const noexcept;
  };
  CaptureTable(std::uint32_t slot, nft_ctx* ctx) : slot_(slot), ctx_(ctx) {}
  std::uint32_t slot_;
  std::unique_ptr<nft_ctx, CtxFree> ctx_;
  bool installed_ = false;
  bool owned_ = true;
};

/// The names of every table of ours in the inet family.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> capture_tables();
/// What the start-up clean-up did with the tables of ours it found.
struct StaleTables {
  std::size_t removed = 0;
  /// Tables the kernel keeps for a live owner (another running service in this namespace).
  std::size_t live = 0;
};
/// Removes every table of ours that no live socket owns.
[[nodiscard]] std::expected<StaleTables, std::string> remove_capture_tables();
/// Every table of ours as `nft list table` prints it; empty when none.
[[nodiscard]] std::expected<std::string, std::string> list_capture_tables();

/// Table names of ours in `nft list tables` output.
[[nodiscard]] std::vector<std::string> capture_tables_in_listing(std::string_view listing);

}  // namespace tervik::intercept::nft
