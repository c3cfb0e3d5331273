#include "routing/table_json.hpp"

#include <algorithm>
#include <array>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "routing/table_validation.hpp"

namespace tervik {

namespace {

constexpr std::array<std::string_view, 3> kPrefixSources = {"official_catalog", "learned", "asn_geo"};
constexpr std::array<std::string_view, 4> kTierKinds = {"on_net", "standard", "overflow", "exclude_if_not_better"};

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

JsonStatus read_json(const JsonValue& v, Ipv4Prefix& out) {
  if (v.kind() != JsonKind::String) return std::unexpected(json_invalid_type(v, "a string"));
  const auto parsed = parse_ipv4_prefix(v.as_string());
  if (!parsed) return std::unexpected(json_custom(std::string(parsed.error()), v));
  out = *parsed;
  return {};
}

JsonStatus read_json(const JsonValue& v, PrefixSource& out) {
  const auto index = read_unit_enum(v, kPrefixSources);
  if (!index) return std::unexpected(index.error());
  out = static_cast<PrefixSource>(*index);
  return {};
}

JsonStatus read_json(const JsonValue& v, RoutingPrefixEntry& out) {
  return RecordReader("struct RoutingPrefixEntry", UnknownMembers::Refuse)
      .required("cidr", out.cidr)
      .required("dc_id", out.dc_id)
      .required("source", out.source)
      .defaulted("is_valve_sdr", out.is_valve_sdr)
      .required("confidence", out.confidence)
      .optional("expires_at_ms", out.expires_at_ms)
      .read(v);
}

JsonStatus read_json(const JsonValue& v, DcEgressScore& out) {
  return RecordReader("struct DcEgressScore", UnknownMembers::Refuse)
      .required("egress_id", out.egress_id)
      .required("p50_ms", out.p50_ms)
      .required("p90_ms", out.p90_ms)
      .required("loss_pct", out.loss_pct)
      .required("observed_at_ms", out.observed_at_ms)
      .required("confidence", out.confidence)
      .read(v);
}

JsonStatus read_json(const JsonValue& v, TransitEntry& out) {
  return RecordReader("struct TransitEntry", UnknownMembers::Refuse)
      .required("ingress_id", out.ingress_id)
      .required("egress_id", out.egress_id)
      .required("transit_ms", out.transit_ms)
      .read(v);
}

JsonStatus read_json(const JsonValue& v, RelayTier& out) {
  const auto tag = read_tag(v, "kind", kTierKinds, "internally tagged enum RelayTier");
  if (!tag) return std::unexpected(tag.error());
  out = RelayTier{};
  out.kind = static_cast<RelayTier::Kind>(tag->index);
  if (out.kind != RelayTier::Kind::exclude_if_not_better) return {};  // other members are ignored
  return RecordReader("struct variant RelayTier::exclude_if_not_better", UnknownMembers::Skip)
      .ignore("kind")
      .required("min_gain_ms", out.min_gain_ms)
      .read(v, tag->array_offset);
}

JsonStatus read_json(const JsonValue& v, EgressRelayMeta& out) {
  return RecordReader("struct EgressRelayMeta", UnknownMembers::Refuse)
      .required("relay_id", out.relay_id)
      .required("pop", out.pop)
      .required("region", out.region)
      .required("continent", out.continent)
      .defaulted("tier", out.tier)
      .defaulted("tier_cost_ms", out.tier_cost_ms)
      .defaulted("load_penalty_ms", out.load_penalty_ms)
      .read(v);
}

JsonStatus read_dc_egress_map(const JsonValue& v, std::map<std::string, std::vector<DcEgressScore>>& out) {
  if (v.kind() != JsonKind::Object) return std::unexpected(json_invalid_type(v, "a map"));
  out.clear();
  for (const auto& m : v.members()) {
    std::vector<DcEgressScore> scores;
    if (auto r = read_json(m.value, scores); !r) return r;
    out.insert_or_assign(m.key, std::move(scores));
  }
  return {};
}

JsonStatus read_egress_meta_map(const JsonValue& v, std::map<std::uint32_t, EgressRelayMeta>& out) {
  if (v.kind() != JsonKind::Object) return std::unexpected(json_invalid_type(v, "a map"));
  out.clear();
  for (const auto& m : v.members()) {
    std::uint32_t id = 0;
    if (!parse_relay_id_key(m.key, id)) {
      return std::unexpected(JsonError("invalid value: string, expected a relay id as a decimal u32", m.key_pos));
    }
    EgressRelayMeta meta;
    if (auto r = read_json(m.value, meta); !r) return r;
    out.insert_or_assign(id, std::move(meta));
  }
  return {};
}

JsonStatus read_json(const JsonValue& v, RoutingTable& out) {
  return RecordReader("struct RoutingTable", UnknownMembers::Refuse)
      .required("schema", out.schema)
      .required("version", out.version)
      .required("region", out.region)
      .optional("cohort", out.cohort)
      .required("generated_at_ms", out.generated_at_ms)
      .required("valid_until_ms", out.valid_until_ms)
      .defaulted("prefixes", out.prefixes)
      .defaulted("dc_egress", out.dc_egress, &read_dc_egress_map)
      .defaulted("transit", out.transit)
      .defaulted("egress_meta", out.egress_meta, &read_egress_meta_map)
      .read(v);
}

std::expected<RoutingTable, JsonError> read_routing_table(std::string_view payload) {
  return decode_json<RoutingTable>(payload);
}

namespace {

void write_prefix(JsonWriter& w, const RoutingPrefixEntry& p) {
  w.begin_object();
  w.key("cidr");
  w.value(format_ipv4_prefix(p.cidr));
  w.key("dc_id");
  w.value(p.dc_id);
  w.key("source");
  w.value(prefix_source_name(p.source));
  w.key("is_valve_sdr");
  w.value(p.is_valve_sdr);
  w.key("confidence");
  w.value_f32(p.confidence);
  if (p.expires_at_ms) {
    w.key("expires_at_ms");
    w.value(*p.expires_at_ms);
  }
  w.end_object();
}

void write_score(JsonWriter& w, const DcEgressScore& s) {
  w.begin_object();
  w.key("egress_id");
  w.value(s.egress_id);
  w.key("p50_ms");
  w.value_f32(s.p50_ms);
  w.key("p90_ms");
  w.value_f32(s.p90_ms);
  w.key("loss_pct");
  w.value_f32(s.loss_pct);
  w.key("observed_at_ms");
  w.value(s.observed_at_ms);
  w.key("confidence");
  w.value_f32(s.confidence);
  w.end_object();
}

void write_transit(JsonWriter& w, const TransitEntry& t) {
  w.begin_object();
  w.key("ingress_id");
  w.value(t.ingress_id);
  w.key("egress_id");
  w.value(t.egress_id);
  w.key("transit_ms");
  w.value_f32(t.transit_ms);
  w.end_object();
}

void write_relay(JsonWriter& w, const EgressRelayMeta& m) {
  w.begin_object();
  w.key("relay_id");
  w.value(m.relay_id);
  w.key("pop");
  w.value(m.pop);
  w.key("region");
  w.value(m.region);
  w.key("continent");
  w.value(m.continent);
  w.key("tier");
  w.begin_object();
  w.key("kind");
  w.value(relay_tier_name(m.tier.kind));
  if (m.tier.kind == RelayTier::Kind::exclude_if_not_better) {
    w.key("min_gain_ms");
    w.value_f32(m.tier.min_gain_ms);
  }
  w.end_object();
  w.key("tier_cost_ms");
  w.value_f32(m.tier_cost_ms);
  w.key("load_penalty_ms");
  w.value_f32(m.load_penalty_ms);
  w.end_object();
}

}  // namespace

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

  JsonWriter w(128);
  w.begin_object();
  w.key("schema");
  w.value(t.schema);
  w.key("version");
  w.value(t.version);
  w.key("region");
  w.value(t.region);
  if (t.cohort) {
    w.key("cohort");
    w.value(*t.cohort);
  }
  w.key("generated_at_ms");
  w.value(t.generated_at_ms);
  w.key("valid_until_ms");
  w.value(t.valid_until_ms);
  w.key("prefixes");
  w.begin_array();
  for (const auto& p : t.prefixes) write_prefix(w, p);
  w.end_array();
  w.key("dc_egress");
  w.begin_object();
  for (const auto& [dc_id, scores] : t.dc_egress) {
    w.key(dc_id);
    w.begin_array();
    for (const auto& s : scores) write_score(w, s);
    w.end_array();
  }
  w.end_object();
  w.key("transit");
  w.begin_array();
  for (const auto& e : t.transit) write_transit(w, e);
  w.end_array();
  w.key("egress_meta");
  w.begin_object();
  for (const auto& [relay_id, meta] : t.egress_meta) {
    w.key(std::to_string(relay_id));
    write_relay(w, meta);
  }
  w.end_object();
  w.end_object();

  std::string bytes = w.take();
  if (bytes.size() > kRoutingTableMaxBytes) {
    return std::unexpected(RoutingTableError::make_invalid(routing_invalid::kExceedsBound));
  }
  return bytes;
}

}  // namespace tervik
