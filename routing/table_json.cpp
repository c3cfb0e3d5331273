#include "routing/table_json.hpp"

#include <algorithm>

#include "json/describe.hpp"
#include "json/enum_json.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "routing/table_validation.hpp"

namespace tervik::routing {

namespace {

/// A relay id written as the text of a map key: decimal digits only, within u32. Leading zeros may make the
/// text of any length, so the range is checked digit by digit rather than by the text's length.
bool parse_relay_id_key(std::string_view key, std::uint32_t& out) noexcept {
  if (key.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

json::JsonStatus read_json(const json::JsonValue& v, Ipv4Prefix& out) {
  if (v.kind() != json::JsonKind::String) return std::unexpected(json::json_invalid_type(v, "a string"));
  const auto parsed = parse_ipv4_prefix(v.as_string());
  if (!parsed) return std::unexpected(json::json_custom(std::string(parsed.error()), v));
  out = *parsed;
  return {};
}

json::JsonStatus read_json(const json::JsonValue& v, PrefixSource& out) {
  return json::read_enum_text(v, out);
}

json::JsonStatus read_json(const json::JsonValue& v, RelayTier& out) {
  const auto tag = json::read_tag(v, "kind", enum_texts<RelayTier::Kind>(), "internally tagged enum RelayTier");
  if (!tag) return std::unexpected(tag.error());
  out = RelayTier{};
  out.kind = static_cast<RelayTier::Kind>(tag->index);
  if (out.kind != RelayTier::Kind::exclude_if_not_better) return {};  // other members are ignored
  return json::RecordReader("struct variant RelayTier::exclude_if_not_better", json::UnknownMembers::Skip)
      .ignore("kind")
      .required("min_gain_ms", out.min_gain_ms)
      .read(v, tag->array_offset);
}

json::JsonStatus read_egress_meta_map(const json::JsonValue& v, std::map<std::uint32_t, EgressRelayMeta>& out) {
  if (v.kind() != json::JsonKind::Object) return std::unexpected(json::json_invalid_type(v, "a map"));
  out.clear();
  for (const auto& m : v.members()) {
    std::uint32_t id = 0;
    if (!parse_relay_id_key(m.key, id)) {
      return std::unexpected(json::JsonError("invalid value: string, expected a relay id as a decimal u32", m.key_pos));
    }
    EgressRelayMeta meta;
    if (auto r = read_json(m.value, meta); !r) return r;
    out.insert_or_assign(id, std::move(meta));
  }
  return {};
}

}  // namespace tervik::routing

namespace tervik::json {

// The records are described next to their types; here only what differs from the default rules. Every record
// of the table refuses unknown members.
template <>
struct JsonRecord<routing::RoutingPrefixEntry> : JsonStrictRecordDefaults {
  static constexpr std::string_view expecting = "struct RoutingPrefixEntry";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "is_valve_sdr",
            .when_absent = m == "expires_at_ms" ? WhenAbsent::Omit : WhenAbsent::Null};
  }
};
template <>
struct JsonRecord<routing::DcEgressScore> : JsonStrictRecordDefaults {
  static constexpr std::string_view expecting = "struct DcEgressScore";
};
template <>
struct JsonRecord<routing::TransitEntry> : JsonStrictRecordDefaults {
  static constexpr std::string_view expecting = "struct TransitEntry";
};
template <>
struct JsonRecord<routing::EgressRelayMeta> : JsonStrictRecordDefaults {
  static constexpr std::string_view expecting = "struct EgressRelayMeta";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "tier" || m == "tier_cost_ms" || m == "load_penalty_ms"};
  }
};
template <>
struct JsonRecord<routing::RoutingTable> : JsonStrictRecordDefaults {
  static constexpr std::string_view expecting = "struct RoutingTable";
  static constexpr MemberRule rule(std::string_view m) {
    return {.defaulted = m == "prefixes" || m == "dc_egress" || m == "transit" || m == "egress_meta",
            .when_absent = m == "cohort" ? WhenAbsent::Omit : WhenAbsent::Null};
  }
  static constexpr std::tuple codecs{member_codec<&routing::RoutingTable::egress_meta>(&routing::read_egress_meta_map)};
};

}  // namespace tervik::json

namespace tervik::routing {

TERVIK_JSON_RECORD(RoutingPrefixEntry)
TERVIK_JSON_RECORD(DcEgressScore)
TERVIK_JSON_RECORD(TransitEntry)
TERVIK_JSON_RECORD(EgressRelayMeta)
TERVIK_JSON_RECORD(RoutingTable)

void write_json(json::JsonWriter& w, const Ipv4Prefix& v) {
  w.value(format_ipv4_prefix(v));
}
void write_json(json::JsonWriter& w, PrefixSource v) {
  w.value(prefix_source_name(v));
}
void write_json(json::JsonWriter& w, const RelayTier& v) {
  w.begin_object();
  w.key("kind");
  w.value(relay_tier_name(v.kind));
  if (v.kind == RelayTier::Kind::exclude_if_not_better) {
    w.key("min_gain_ms");
    w.value_f32(v.min_gain_ms);
  }
  w.end_object();
}
std::expected<RoutingTable, json::JsonError> read_routing_table(std::string_view payload) {
  // The first error met while reading ends it: a duplicate member before a later syntax error is the duplicate.
  return json::decode_json_first_error<RoutingTable>(payload);
}

std::expected<std::string, RoutingTableError> canonical_routing_table_json(const RoutingTable& table) {
  RoutingTable t = clone_routing_table(table);
  std::stable_sort(t.prefixes.begin(), t.prefixes.end(), [](const RoutingPrefixEntry& a, const RoutingPrefixEntry& b) {
    if (a.cidr.network != b.cidr.network) return a.cidr.network < b.cidr.network;
    if (a.cidr.length != b.cidr.length) return a.cidr.length < b.cidr.length;
    return static_cast<int>(a.source) < static_cast<int>(b.source);
  });
  std::stable_sort(t.transit.begin(), t.transit.end(), [](const TransitEntry& a, const TransitEntry& b) {
    if (a.ingress_id != b.ingress_id) return a.ingress_id < b.ingress_id;
    return a.egress_id < b.egress_id;
  });
  if (auto valid = validate_routing_table(t); !valid) return std::unexpected(valid.error());

  json::JsonWriter w(128);
  write_json(w, t);
  std::string bytes = w.take();
  if (bytes.size() > kRoutingTableMaxBytes) {
    return std::unexpected(RoutingTableError::make_invalid(routing_invalid::kExceedsBound));
  }
  return bytes;
}

}  // namespace tervik::routing
