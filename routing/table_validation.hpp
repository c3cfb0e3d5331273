#pragma once
#include <expected>
#include <string_view>

#include "routing/table.hpp"

namespace tervik {

/// An identifier of a routing table: 1 to 64 bytes, no C0 controls, DEL or C1 controls.
[[nodiscard]] bool is_printable_id(std::string_view text) noexcept;

/// Checks the values of a table, record by record, in a fixed order; the first failure decides. Returns the
/// Invalid variant with one of "schema, version or region", "cohort", "lifetime", "prefix entry", "dc_id",
/// "dc_egress score", "transit entry", "egress_meta". Allocates nothing; the caller discards a failing table.
[[nodiscard]] std::expected<void, RoutingTableError> validate_routing_table(const RoutingTable& table) noexcept;

}  // namespace tervik
