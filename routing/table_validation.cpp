#include "routing/table_validation.hpp"

#include <cmath>

#include "routing/identifier_text.hpp"

namespace tervik::routing {

namespace {
constexpr std::size_t kMaxIdBytes = 64;

// IEEE comparisons: -0.0 counts as zero, NaN fails every range.
bool in_range(float v, float lo, float hi) noexcept {
  return std::isfinite(v) && v >= lo && v <= hi;
}
bool non_negative(float v) noexcept {
  return std::isfinite(v) && v >= 0.0f;
}

std::unexpected<RoutingTableError> fail(std::string_view text) noexcept {
  return std::unexpected(RoutingTableError::make_invalid(text));
}
}  // namespace

bool is_printable_id(std::string_view text) noexcept {
  return is_identifier_text(text, 1, kMaxIdBytes);
}

std::expected<void, RoutingTableError> validate_routing_table(const RoutingTable& t) noexcept {
  namespace r = routing_invalid;
  if (t.schema != kRoutingTableSchema || t.version == 0 || !is_printable_id(t.region)) {
    return fail(r::kSchemaVersionRegion);
  }
  if (t.cohort && !is_printable_id(*t.cohort)) return fail(r::kCohort);
  if (t.generated_at_ms >= t.valid_until_ms) return fail(r::kLifetime);
  for (const auto& p : t.prefixes) {
    if (!is_printable_id(p.dc_id) || !in_range(p.confidence, 0.0f, 1.0f)) return fail(r::kPrefixEntry);
  }
  for (const auto& [dc_id, scores] : t.dc_egress) {
    if (!is_printable_id(dc_id)) return fail(r::kDcId);
    for (const auto& s : scores) {
      if (s.egress_id == 0 || !non_negative(s.p50_ms) || !non_negative(s.p90_ms) ||
          !in_range(s.loss_pct, 0.0f, 100.0f) || !in_range(s.confidence, 0.0f, 1.0f)) {
        return fail(r::kDcEgressScore);
      }
    }
  }
  for (const auto& e : t.transit) {
    if (e.ingress_id == 0 || e.egress_id == 0 || !non_negative(e.transit_ms)) return fail(r::kTransitEntry);
  }
  for (const auto& [relay_id, meta] : t.egress_meta) {
    if (relay_id == 0 || relay_id != meta.relay_id || !is_printable_id(meta.pop) || !is_printable_id(meta.region) ||
        !is_printable_id(meta.continent) || !non_negative(meta.tier_cost_ms) || !non_negative(meta.load_penalty_ms)) {
      return fail(r::kEgressMeta);
    }
  }
  return {};
}

std::expected<void, RoutingTableError> validate_canonical_readback(const RoutingTable& t) noexcept {
  for (const auto& [relay_id, meta] : t.egress_meta) {
    if (meta.tier.kind == RelayTier::Kind::exclude_if_not_better && !std::isfinite(meta.tier.min_gain_ms)) {
      return fail(routing_invalid::kTierNotFinite);
    }
  }
  return {};
}

}  // namespace tervik::routing
