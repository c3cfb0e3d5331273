#pragma once
// Accepting routing tables from the control plane: a whole table in a signed envelope, or a delta against the
// active table whose result is signed in canonical form. Nothing is used before it is verified.
#include <boost/describe/class.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/ed25519.hpp"
#include "json/decode.hpp"
#include "routing/table.hpp"

namespace tervik::routing {

/// Domain text of every routing-table signature; the signed message is this text, one zero byte, the payload.
inline constexpr std::string_view kRoutingTableSignatureDomain = "Halvora/routing-table/v1";

struct SignedRoutingTable {
  std::string payload;            // JSON text of one RoutingTable; its bytes are hashed and signed
  std::string sha256;             // 64 lower-case hex digits
  std::string signature_ed25519;  // 128 hex digits, either case
};
BOOST_DESCRIBE_STRUCT(SignedRoutingTable, (), (payload, sha256, signature_ed25519))

struct RoutingTableDelta {
  std::uint64_t base_version = 0;
  std::string base_sha256;  // of the base table's canonical form
  std::uint64_t next_version = 0;
  std::uint64_t generated_at_ms = 0;
  std::uint64_t valid_until_ms = 0;
  std::vector<RoutingPrefixEntry> upsert_prefixes;
  std::vector<Ipv4Prefix> remove_prefixes;
  std::map<std::string, std::vector<DcEgressScore>> upsert_dc_egress;
  std::vector<std::string> remove_dcs;
  std::vector<TransitEntry> upsert_transit;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> remove_transit;  // (ingress_id, egress_id)
  std::map<std::uint32_t, EgressRelayMeta> upsert_egress_meta;
  std::vector<std::uint32_t> remove_egress_meta;
  std::string target_sha256;             // of the resulting table's canonical form
  std::string target_signature_ed25519;  // over the resulting table's canonical form
};
BOOST_DESCRIBE_STRUCT(RoutingTableDelta, (),
                      (base_version, base_sha256, next_version, generated_at_ms, valid_until_ms, upsert_prefixes,
                       remove_prefixes, upsert_dc_egress, remove_dcs, upsert_transit, remove_transit,
                       upsert_egress_meta, remove_egress_meta, target_sha256, target_signature_ed25519))

/// Envelope and delta readers (unknown members refused, repeats refused, required members reported missing).
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, SignedRoutingTable& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, RoutingTableDelta& out);
[[nodiscard]] std::expected<SignedRoutingTable, json::JsonError> read_signed_routing_table(std::string_view text);
[[nodiscard]] std::expected<RoutingTableDelta, json::JsonError> read_routing_table_delta(std::string_view text);

/// Verifies an envelope and reads its table, in this order (the first failure is returned):
///   Invalid "payload size or verifiers" (payload over 2 MiB or no keys), Sha256Mismatch, Signature (bad hex or
///   no key accepts), Json (reading), Invalid (validation text), Expired (now >= valid_until_ms).
/// Returns the table with its lists in payload order. Pure: the caller keeps its active state on any error.
[[nodiscard]] std::expected<RoutingTable, RoutingTableError> verify_signed_routing_table(
    const SignedRoutingTable& envelope, std::span<const Ed25519PublicKey> keys, std::uint64_t now_ms);

/// Applies a delta to the active table and verifies the result as a signed envelope of its canonical form.
/// Errors: an error of the active table's own canonical form; DeltaBaseMismatch (version, or digest of the
/// active table's canonical form); then any error of the result's canonical form or of its verification.
/// Returns the new table read back from its canonical bytes; the active table is not changed.
[[nodiscard]] std::expected<RoutingTable, RoutingTableError> apply_routing_table_delta(
    const RoutingTable& active, const RoutingTableDelta& delta, std::span<const Ed25519PublicKey> keys,
    std::uint64_t now_ms);

}  // namespace tervik::routing
