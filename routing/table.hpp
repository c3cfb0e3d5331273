#pragma once
// The routing table of one region as the control plane signs it: datacenter prefixes, egress quality per
// datacenter, ingress-to-egress transit times and what each egress relay is. Plain values, copied deeply.
#include <array>
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/enum_text.hpp"
#include "routing/ipv4_prefix.hpp"

namespace tervik::routing {

/// Where a prefix entry comes from; the ordinal is the index of its trie and a canonical sort key.
enum class PrefixSource : std::uint8_t { official_catalog = 0, learned = 1, asn_geo = 2 };
BOOST_DESCRIBE_ENUM(PrefixSource, official_catalog, learned, asn_geo)
inline constexpr std::size_t kPrefixSourceCount = 3;
[[nodiscard]] std::string_view prefix_source_name(PrefixSource source) noexcept;

struct RoutingPrefixEntry {
  Ipv4Prefix cidr;
  std::string dc_id;
  PrefixSource source = PrefixSource::official_catalog;
  bool is_valve_sdr = false;
  float confidence = 0;
  std::optional<std::uint64_t> expires_at_ms;
  friend bool operator==(const RoutingPrefixEntry&, const RoutingPrefixEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(RoutingPrefixEntry, (), (cidr, dc_id, source, is_valve_sdr, confidence, expires_at_ms))

/// How well one egress relay reaches the datacenter of its map key.
struct DcEgressScore {
  std::uint32_t egress_id = 0;
  float p50_ms = 0;
  float p90_ms = 0;
  float loss_pct = 0;
  std::uint64_t observed_at_ms = 0;
  float confidence = 0;
  friend bool operator==(const DcEgressScore&, const DcEgressScore&) = default;
};
BOOST_DESCRIBE_STRUCT(DcEgressScore, (), (egress_id, p50_ms, p90_ms, loss_pct, observed_at_ms, confidence))

struct TransitEntry {
  std::uint32_t ingress_id = 0;
  std::uint32_t egress_id = 0;
  float transit_ms = 0;
  friend bool operator==(const TransitEntry&, const TransitEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(TransitEntry, (), (ingress_id, egress_id, transit_ms))

struct RelayTier {
  enum class Kind : std::uint8_t { on_net, standard, overflow, exclude_if_not_better };
  BOOST_DESCRIBE_NESTED_ENUM(Kind, on_net, standard, overflow, exclude_if_not_better)
  Kind kind = Kind::standard;
  float min_gain_ms = 0;  // exclude_if_not_better only
  friend bool operator==(const RelayTier&, const RelayTier&) = default;
};
[[nodiscard]] std::string_view relay_tier_name(RelayTier::Kind kind) noexcept;

struct EgressRelayMeta {
  std::uint32_t relay_id = 0;
  std::string pop;
  std::string region;
  std::string continent;
  RelayTier tier;
  float tier_cost_ms = 0;
  float load_penalty_ms = 0;
  friend bool operator==(const EgressRelayMeta&, const EgressRelayMeta&) = default;
};
BOOST_DESCRIBE_STRUCT(EgressRelayMeta, (), (relay_id, pop, region, continent, tier, tier_cost_ms, load_penalty_ms))

struct RoutingTable {
  std::string schema;
  std::uint64_t version = 0;
  std::string region;
  std::optional<std::string> cohort;
  std::uint64_t generated_at_ms = 0;
  std::uint64_t valid_until_ms = 0;  // expired from this instant on
  std::vector<RoutingPrefixEntry> prefixes;
  std::map<std::string, std::vector<DcEgressScore>> dc_egress;  // ordered by the key's bytes
  std::vector<TransitEntry> transit;
  std::map<std::uint32_t, EgressRelayMeta> egress_meta;
  friend bool operator==(const RoutingTable&, const RoutingTable&) = default;
};
BOOST_DESCRIBE_STRUCT(RoutingTable, (),
                      (schema, version, region, cohort, generated_at_ms, valid_until_ms, prefixes, dc_egress, transit,
                       egress_meta))

inline constexpr std::string_view kRoutingTableSchema = "hvz.routing-table.v1";
/// Bound of a signed payload and of a canonical form, in bytes.
inline constexpr std::size_t kRoutingTableMaxBytes = 2'097'152;

/// Deep copy: every text, list and map.
[[nodiscard]] RoutingTable clone_routing_table(const RoutingTable& table);

/// The error of every routing-table operation.
struct RoutingTableError {
  enum class Kind : std::uint8_t { Invalid, Signature, Sha256Mismatch, Expired, DeltaBaseMismatch, Json };
  Kind kind = Kind::Invalid;
  std::string_view invalid;  // Invalid: one of the fixed texts below
  std::string json;          // Json: the reading error's text

  [[nodiscard]] static RoutingTableError make_invalid(std::string_view fixed_text) noexcept {
    return {Kind::Invalid, fixed_text, {}};
  }
  [[nodiscard]] static RoutingTableError make(Kind kind) noexcept { return {kind, {}, {}}; }
  [[nodiscard]] static RoutingTableError make_json(std::string reader_text) noexcept {
    return {Kind::Json, {}, std::move(reader_text)};
  }
  /// The display text that reaches logs and status.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const RoutingTableError&, const RoutingTableError&) = default;
};

/// Fixed texts carried by Invalid.
namespace routing_invalid {
inline constexpr std::string_view kPayloadSizeOrVerifiers = "payload size or verifiers";
inline constexpr std::string_view kExceedsBound = "exceeds 2 MiB bound";
inline constexpr std::string_view kSchemaVersionRegion = "schema, version or region";
inline constexpr std::string_view kCohort = "cohort";
inline constexpr std::string_view kLifetime = "lifetime";
inline constexpr std::string_view kPrefixEntry = "prefix entry";
inline constexpr std::string_view kDcId = "dc_id";
inline constexpr std::string_view kDcEgressScore = "dc_egress score";
inline constexpr std::string_view kTransitEntry = "transit entry";
inline constexpr std::string_view kEgressMeta = "egress_meta";
/// Verification only: the canonical form writes a non-finite float as null, which cannot be read back.
inline constexpr std::string_view kTierNotFinite = "egress_meta tier min_gain_ms not finite";
}  // namespace routing_invalid

}  // namespace tervik::routing
