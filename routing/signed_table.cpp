#include "routing/signed_table.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/hex.hpp"
#include "common/sha256.hpp"
#include "json/describe.hpp"
#include "json/reader.hpp"
#include "routing/table_json.hpp"
#include "routing/table_validation.hpp"

namespace tervik::routing {

namespace {

ByteSpan bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint64_t prefix_key(const Ipv4Prefix& p) noexcept {
  return (std::uint64_t{p.network} << 8) | p.length;
}
std::uint64_t prefix_source_key(const RoutingPrefixEntry& e) noexcept {
  return (prefix_key(e.cidr) << 8) | static_cast<std::uint64_t>(e.source);
}
std::uint64_t pair_key(std::uint32_t ingress, std::uint32_t egress) noexcept {
  return (std::uint64_t{ingress} << 32) | egress;
}

}  // namespace

}  // namespace tervik::routing

namespace tervik::json {

template <>
struct JsonRecord<routing::SignedRoutingTable> : JsonStrictRecordDefaults {
  static constexpr std::string_view expecting = "struct SignedRoutingTable";
};
template <>
struct JsonRecord<routing::RoutingTableDelta> : JsonStrictRecordDefaults {
  static constexpr std::string_view expecting = "struct RoutingTableDelta";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m.starts_with("upsert_") || m.starts_with("remove_")};
  }
  static constexpr std::tuple codecs{
      member_codec<&routing::RoutingTableDelta::upsert_egress_meta>(&routing::read_egress_meta_map)};
};

}  // namespace tervik::json

namespace tervik::routing {

TERVIK_JSON_READ_RECORD(SignedRoutingTable)
TERVIK_JSON_READ_RECORD(RoutingTableDelta)

std::expected<SignedRoutingTable, json::JsonError> read_signed_routing_table(std::string_view text) {
  return json::decode_json<SignedRoutingTable>(text);
}

std::expected<RoutingTableDelta, json::JsonError> read_routing_table_delta(std::string_view text) {
  return json::decode_json_first_error<RoutingTableDelta>(text);
}

std::expected<RoutingTable, RoutingTableError> verify_signed_routing_table(const SignedRoutingTable& envelope,
                                                                           std::span<const Ed25519PublicKey> keys,
                                                                           std::uint64_t now_ms) {
  using K = RoutingTableError::Kind;
  const std::string_view payload = envelope.payload;
  if (payload.size() > kRoutingTableMaxBytes || keys.empty()) {
    return std::unexpected(RoutingTableError::make_invalid(routing_invalid::kPayloadSizeOrVerifiers));
  }
  if (sha256_hex(bytes_of(payload)) != envelope.sha256)
    return std::unexpected(RoutingTableError::make(K::Sha256Mismatch));

  Ed25519Signature signature;
  if (!from_hex_into(envelope.signature_ed25519, signature)) {
    return std::unexpected(RoutingTableError::make(K::Signature));
  }
  Bytes message;
  message.reserve(kRoutingTableSignatureDomain.size() + 1 + payload.size());
  message.insert(message.end(), kRoutingTableSignatureDomain.begin(), kRoutingTableSignatureDomain.end());
  message.push_back(0);
  message.insert(message.end(), payload.begin(), payload.end());
  const bool signed_by_a_key = std::any_of(keys.begin(), keys.end(), [&](const Ed25519PublicKey& key) {
    return ed25519_verify_strict(key, message, signature);
  });
  if (!signed_by_a_key) return std::unexpected(RoutingTableError::make(K::Signature));

  auto table = read_routing_table(payload);
  if (!table) return std::unexpected(RoutingTableError::make_json(table.error().to_string()));
  if (auto valid = validate_routing_table(*table); !valid) return std::unexpected(valid.error());
  if (auto readable = validate_canonical_readback(*table); !readable) return std::unexpected(readable.error());
  if (now_ms >= table->valid_until_ms) return std::unexpected(RoutingTableError::make(K::Expired));
  return std::move(*table);
}

std::expected<RoutingTable, RoutingTableError> apply_routing_table_delta(const RoutingTable& active,
                                                                         const RoutingTableDelta& delta,
                                                                         std::span<const Ed25519PublicKey> keys,
                                                                         std::uint64_t now_ms) {
  // The base is named by the digest of the canonical form, never of the bytes the table arrived in.
  const auto base = canonical_routing_table_json(active);
  if (!base) return std::unexpected(base.error());
  if (delta.base_version != active.version || delta.base_sha256 != sha256_hex(bytes_of(*base))) {
    return std::unexpected(RoutingTableError::make(RoutingTableError::Kind::DeltaBaseMismatch));
  }

  RoutingTable next = clone_routing_table(active);
  next.version = delta.next_version;
  next.generated_at_ms = delta.generated_at_ms;
  next.valid_until_ms = delta.valid_until_ms;

  // Removes run first, then upserts in list order; lookups go through hash sets so a large delta against a
  // large table stays linear.
  if (!delta.remove_prefixes.empty()) {
    std::unordered_set<std::uint64_t> removed;
    for (const auto& p : delta.remove_prefixes) removed.insert(prefix_key(p));
    std::erase_if(next.prefixes, [&](const RoutingPrefixEntry& p) { return removed.contains(prefix_key(p.cidr)); });
  }
  if (!delta.upsert_prefixes.empty()) {
    std::unordered_map<std::uint64_t, std::size_t> first_of;  // (prefix, source) -> first entry holding it
    for (std::size_t i = 0; i < next.prefixes.size(); ++i) {
      first_of.try_emplace(prefix_source_key(next.prefixes[i]), i);
    }
    for (const auto& upsert : delta.upsert_prefixes) {
      const auto [it, inserted] = first_of.try_emplace(prefix_source_key(upsert), next.prefixes.size());
      if (inserted) {
        next.prefixes.push_back(upsert);
      } else {
        next.prefixes[it->second] = upsert;
      }
    }
  }

  for (const auto& dc : delta.remove_dcs) next.dc_egress.erase(dc);
  for (const auto& [dc, scores] : delta.upsert_dc_egress) next.dc_egress.insert_or_assign(dc, scores);

  if (!delta.remove_transit.empty()) {
    std::unordered_set<std::uint64_t> removed;
    for (const auto& [ingress, egress] : delta.remove_transit) removed.insert(pair_key(ingress, egress));
    std::erase_if(next.transit,
                  [&](const TransitEntry& t) { return removed.contains(pair_key(t.ingress_id, t.egress_id)); });
  }
  if (!delta.upsert_transit.empty()) {
    std::unordered_map<std::uint64_t, std::size_t> first_of;
    for (std::size_t i = 0; i < next.transit.size(); ++i) {
      first_of.try_emplace(pair_key(next.transit[i].ingress_id, next.transit[i].egress_id), i);
    }
    for (const auto& upsert : delta.upsert_transit) {
      const auto [it, inserted] =
          first_of.try_emplace(pair_key(upsert.ingress_id, upsert.egress_id), next.transit.size());
      if (inserted) {
        next.transit.push_back(upsert);
      } else {
        next.transit[it->second].transit_ms = upsert.transit_ms;
      }
    }
  }

  for (const auto id : delta.remove_egress_meta) next.egress_meta.erase(id);
  for (const auto& [id, meta] : delta.upsert_egress_meta) next.egress_meta.insert_or_assign(id, meta);

  auto canonical = canonical_routing_table_json(next);
  if (!canonical) return std::unexpected(canonical.error());
  const SignedRoutingTable envelope{std::move(*canonical), delta.target_sha256, delta.target_signature_ed25519};
  return verify_signed_routing_table(envelope, keys, now_ms);
}

}  // namespace tervik::routing
