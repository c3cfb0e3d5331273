#pragma once
#include <expected>
#include <string_view>

#include "routing/table.hpp"

namespace tervik::routing {

/// An identifier of a routing table: 1 to 64 bytes, no C0 controls, DEL or C1 controls.
[[nodiscard]] bool is_printable_id(std::string_view text) noexcept;

/// Checks the values of a table, record by record, in a fixed order; the first failure decides. Returns the
/// Invalid variant with one of "schema, version or region", "cohort", "lifetime", "prefix entry", "dc_id",
/// "dc_egress score", "transit entry", "egress_meta". Allocates nothing; the caller discards a failing table.
[[nodiscard]] std::expected<void, RoutingTableError> validate_routing_table(const RoutingTable& table) noexcept;

/// Checks that the canonical form of a table can be read back: the one float validation leaves unchecked, a
/// tier's `min_gain_ms`, is written as null when it is not finite, and a later delta reads that form back.
/// Verification refuses such a table up front ("egress_meta tier min_gain_ms not finite") rather than let it
/// become the active table that no delta can ever follow. Canonical writing itself does not apply this rule.
[[nodiscard]] std::expected<void, RoutingTableError> validate_canonical_readback(const RoutingTable& table) noexcept;

}  // namespace tervik::routing
