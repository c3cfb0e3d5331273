#pragma once
// The policy routing the Linux capture needs, over rtnetlink in the caller's network namespace: one fwmark rule
// sending marked packets to a table of our own, and that table's local default route through lo, so a marked
// datagram loops back and re-enters at prerouting where the transparent proxy rule can take it. Both are found
// again by their priority and table number, which is how a restarted service removes what a crashed one left.
#include <cstdint>
#include <expected>
#include <string>

namespace tervik::intercept {

struct PolicyRoute {
  std::uint32_t fwmark = 0;
  std::uint32_t fwmask = 0;
  std::uint32_t table = 0;
  std::uint32_t priority = 0;
};

/// Adds the fwmark rule and the table's "local 0.0.0.0/0 dev lo" route. Entries that already exist are kept.
/// Errors: the kernel's text of the failed request ("Operation not permitted" without CAP_NET_ADMIN).
[[nodiscard]] std::expected<void, std::string> add_policy_route(const PolicyRoute& route);

/// Removes every IPv4 rule at `route.priority` that looks `route.table` up, and every route of that table.
/// Missing entries are not an error; the result is the number of entries removed.
[[nodiscard]] std::expected<std::size_t, std::string> remove_policy_route(const PolicyRoute& route);

/// The IPv4 rules at `priority` in `ip rule` form ("18518: from all fwmark 0x48560000/0xffff0000 lookup 18518"),
/// one a line; empty when there is none.
[[nodiscard]] std::expected<std::string, std::string> list_policy_rules(std::uint32_t priority);

}  // namespace tervik::intercept
