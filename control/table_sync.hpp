#pragma once
// Keeping a session's routing table in line with its plan: verifying keys made known, a full signed table or a delta
// against the active one fetched, verified, turned into a new routing state and installed. Never fails towards its
// caller: a problem is logged at debug level and the state in force stays.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "control/client.hpp"
#include "control/plan.hpp"
#include "routing/state.hpp"

namespace tervik::control {

/// Where a sync puts the new routing state: the session router, which replaces its handles to the state and its
/// classifier under its own locks. Never fails.
class RoutingStateSink {
 public:
  virtual ~RoutingStateSink() = default;
  virtual void install_routing_state(std::shared_ptr<const routing::ActiveRoutingState> state) = 0;
};

/// The session's routing state in force; empty before the first table.
using RoutingStateSlot = std::shared_ptr<const routing::ActiveRoutingState>;

inline constexpr std::string_view kTableKeysPath = "/v3/routing/table-keys";

/// Brings `slot` (and `sink`) in line with the plan's reference, in this order: nothing without a reference; the
/// verifying keys from the client's cache, else fetched once (texts that are no key are skipped; none at all: no
/// sync this time); nothing when the slot's digest equals the reference's; else GET the reference's url_path (with
/// "since_sha256=<digest of the slot>" added to its query, before any fragment, when the slot holds a state), decode,
/// and by kind: not_modified changes nothing; a full table is verified; a delta is applied to the slot's table (no
/// state: "received routing table delta without base"). A new state is logged at info ("v4 signed RoutingTable
/// synchronized and active": version, prefixes, egress_relays), handed to `sink`, then put into `slot`. Logged at
/// debug: "v3 routing table verifying key fetch skipped" (error) and "v3 routing table sync skipped" (error, version).
[[nodiscard]] boost::asio::awaitable<void> sync_routing_table(ControlPlaneClient& client, RoutingStateSink& sink,
                                                              RoutingStateSlot& slot,
                                                              const std::optional<RoutingTableRef>& reference);

/// The fetch path of a reference: url_path as it is without a state, else with "since_sha256=" and the digest added
/// to its query ("?" or "&"), in front of any fragment.
[[nodiscard]] std::string table_fetch_path(std::string_view url_path, const routing::ActiveRoutingState* active);

}  // namespace tervik::control
