#pragma once
// Strict JSON reading of routing-table records, and the table's canonical byte form. The canonical form is a
// wire format shared with the control plane: a delta's base and target digests cover exactly these bytes.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.hpp"
#include "json/writer.hpp"
#include "routing/table.hpp"

namespace tervik::routing {

// Readers of the records, wherever they appear (a table, or the lists and maps of a delta). Unknown members
// are refused in every record except a tier object.
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, Ipv4Prefix& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, PrefixSource& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, RoutingPrefixEntry& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, DcEgressScore& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, TransitEntry& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, RelayTier& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, EgressRelayMeta& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, RoutingTable& out);
// Writers of the canonical form: a prefix as its text, a source and a tier kind by name, a tier as an object
// that holds "min_gain_ms" only for exclude_if_not_better; float members in the 32-bit form.
void write_json(json::JsonWriter& w, const Ipv4Prefix& v);
void write_json(json::JsonWriter& w, PrefixSource v);
void write_json(json::JsonWriter& w, const RelayTier& v);
void write_json(json::JsonWriter& w, const RoutingPrefixEntry& v);
void write_json(json::JsonWriter& w, const DcEgressScore& v);
void write_json(json::JsonWriter& w, const TransitEntry& v);
void write_json(json::JsonWriter& w, const EgressRelayMeta& v);
void write_json(json::JsonWriter& w, const RoutingTable& v);
/// A map whose keys are relay ids in decimal; a repeated key keeps the later entry.
[[nodiscard]] json::JsonStatus read_egress_meta_map(const json::JsonValue& v,
                                                    std::map<std::uint32_t, EgressRelayMeta>& out);

/// Reads a verified payload into a table (lists in payload order). Errors carry the reader's message with the
/// line and column at which reading stopped; the caller reports them as the Json variant.
[[nodiscard]] std::expected<RoutingTable, json::JsonError> read_routing_table(std::string_view payload);

/// The canonical bytes of a table: a sorted, validated copy written as compact JSON with fixed member order,
/// integer, string and 32-bit float forms. Errors: Invalid with a validation text, or "exceeds 2 MiB bound"
/// when the form is longer than 2,097,152 bytes. The table passed in is not changed.
[[nodiscard]] std::expected<std::string, RoutingTableError> canonical_routing_table_json(const RoutingTable& table);

}  // namespace tervik::routing
