#pragma once
// The reply of a routing-table fetch: the whole signed table, a delta against the table the client holds, or the
// word that nothing changed. Decoding fixes shape, names, required members, defaults and value types only; the
// signature, digests, validation and delta application belong to the routing data model.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"
#include "routing/signed_table.hpp"

namespace tervik::control {

struct TableNotModified {
  std::uint64_t version = 0;
  std::string sha256;
  friend bool operator==(const TableNotModified&, const TableNotModified&) = default;
};

/// Full, Delta (held through a pointer: it is much larger than the others) or NotModified.
using RoutingTableResponse =
    std::variant<routing::SignedRoutingTable, std::unique_ptr<routing::RoutingTableDelta>, TableNotModified>;

/// Decodes one reply body, in two phases. Phase 1 reads the text and the envelope's "kind" (a string: "full",
/// "delta", "not_modified"); its errors end with " at line L column C": the JSON reader's messages ("EOF while
/// parsing a value", "trailing characters", syntax, "recursion limit exceeded"), "invalid type: <kind>, expected
/// internally tagged enum RoutingTableResponse", "missing field `kind`", "duplicate field `kind`", "unknown variant
/// `x`, expected one of `full`, `delta`, `not_modified`", "invalid type: <kind>, expected variant identifier".
/// Phase 2 reads the kind's members and every record in them; its errors carry no position: the reading errors
/// naming members and records ("struct RoutingTableDelta", "internally tagged enum RelayTier", ...), the texts of
/// parse_ipv4_prefix, "invalid value: expected key to be a number in quotes" for an upsert_egress_meta name that is
/// not a number. Members of the envelope other than the kind's are skipped; an envelope may also be an array of
/// the kind and its members in order. The caller wraps any error in its own failure.
[[nodiscard]] std::expected<RoutingTableResponse, json::JsonError> read_routing_table_response(std::string_view body);

}  // namespace tervik::control
