#include "supervision/relay_cost.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/ascii_case.hpp"
#include "common/utf8.hpp"

namespace tervik::supervision {
namespace {

constexpr double kUnknownTransitMs = 45.0;
constexpr double kUnknownEgressMs = 35.0;
constexpr double kLossWeightMs = 15.0;
constexpr double kMaxLossPct = 100.0;
constexpr double kConfidenceWeightMs = 15.0;

double default_tier_cost(routing::RelayTier::Kind kind) noexcept {
  switch (kind) {
    case routing::RelayTier::Kind::standard:
      return 2.0;
    case routing::RelayTier::Kind::overflow:
      return 8.0;
    case routing::RelayTier::Kind::on_net:
    case routing::RelayTier::Kind::exclude_if_not_better:
      return 0.0;
  }
  return 0.0;
}

const routing::EgressRelayMeta* meta_of(const routing::ActiveRoutingState& state, std::uint32_t relay_id) noexcept {
  const auto it = state.table.egress_meta.find(relay_id);
  return it == state.table.egress_meta.end() ? nullptr : &it->second;
}

struct Alias {
  std::string_view name;
  std::string_view code;
};
constexpr std::array<Alias, 30> kAliases{{
    {"BR", "BR"},
    {"SA-EAST", "BR"},
    {"SA-EAST-1", "BR"},
    {"CL", "CL"},
    {"SA-WEST", "CL"},
    {"US", "US"},
    {"NA-EAST", "US"},
    {"NA-WEST", "US"},
    {"NA-CENTRAL", "US"},
    {"UK", "GB"},
    {"EU-WEST", "GB"},
    {"EU-WEST-1", "GB"},
    {"EU-WEST-2", "GB"},
    {"EU-WEST-3", "FR"},
    {"EU-CENTRAL", "DE"},
    {"EU-CENTRAL-1", "DE"},
    {"EU-NORTH", "SE"},
    {"EU-NORTH-1", "SE"},
    {"AP-SOUTH", "IN"},
    {"AP-SOUTH-1", "IN"},
    {"AP-SOUTHEAST", "SG"},
    {"AP-SOUTHEAST-1", "SG"},
    {"AP-SOUTHEAST-2", "AU"},
    {"AP-NORTHEAST", "JP"},
    {"AP-NORTHEAST-1", "JP"},
    {"AP-NORTHEAST-2", "KR"},
    {"ME-CENTRAL", "AE"},
    {"ME-SOUTH-1", "AE"},
    {"AF-SOUTH", "ZA"},
    {"AF-SOUTH-1", "ZA"},
}};

constexpr std::array<std::string_view, 50> kCountryPrefixes{
    "BR", "AR", "CL", "PE", "CO", "UY", "PY", "EC", "BO", "VE", "US", "CA", "MX", "DE", "NL", "GB", "FR",
    "ES", "SE", "PL", "AT", "FI", "IT", "CH", "LU", "NO", "DK", "CZ", "RO", "BG", "GR", "PT", "SG", "JP",
    "KR", "HK", "TW", "IN", "CN", "PH", "TH", "ID", "AU", "NZ", "AE", "QA", "BH", "IL", "TR", "ZA"};

bool is_upper_letter(char c) noexcept {
  return c >= 'A' && c <= 'Z';
}

// The running best of one class of candidates; `key` is what they compete on (cost, or cost plus gain).
struct Best {
  const RelayCandidate* candidate = nullptr;
  double cost = 0;
  double gain = 0;
  void offer(const RelayCandidate& c, double c_cost, double c_gain) noexcept {
    if (candidate == nullptr || c_cost + c_gain < cost + gain) {
      candidate = &c;
      cost = c_cost;
      gain = c_gain;
    }
  }
};

// A gated winner needs to beat the ordinary one by its minimum gain.
const Best* resolve(const Best& ordinary, const Best& gated) noexcept {
  if (ordinary.candidate && gated.candidate) return gated.cost + gated.gain <= ordinary.cost ? &gated : &ordinary;
  if (ordinary.candidate) return &ordinary;
  if (gated.candidate) return &gated;
  return nullptr;
}

}  // namespace

double relay_candidate_cost(const routing::ActiveRoutingState& state, const std::vector<routing::DcEgressScore>* scores,
                            const RelayCandidate& c) noexcept {
  double transit = 0.0;
  if (c.ingress_relay_id != c.egress_relay_id) {
    const auto it = state.transit.find(routing::RelayPair{c.ingress_relay_id, c.egress_relay_id});
    transit = it == state.transit.end() ? kUnknownTransitMs : static_cast<double>(it->second);
  }
  double egress = kUnknownEgressMs;
  double confidence = 0.0;
  if (scores) {
    const auto it = std::ranges::find(*scores, c.egress_relay_id, &routing::DcEgressScore::egress_id);
    if (it != scores->end()) {
      // fmax treats a NaN argument as absent, which is the rule for missing percentiles.
      const double p50 = std::fmax(static_cast<double>(it->p50_ms), 0.0);
      const double p90 = std::fmax(std::fmax(static_cast<double>(it->p90_ms), static_cast<double>(it->p50_ms)), 0.0);
      const double spread = std::fmax(p90 - p50, 0.0);
      const double loss = std::fmin(std::fmax(static_cast<double>(it->loss_pct), 0.0), kMaxLossPct);
      egress = kLossWeightMs * loss + ((0.5 * p90 + 0.5 * p50) + spread);
      confidence = std::fmin(std::fmax(static_cast<double>(it->confidence), 0.0), 1.0);
    }
  }
  double tier = 0.0, load = 0.0;
  if (const routing::EgressRelayMeta* meta = meta_of(state, c.egress_relay_id)) {
    tier = meta->tier_cost_ms > 0 ? static_cast<double>(meta->tier_cost_ms) : default_tier_cost(meta->tier.kind);
    load = static_cast<double>(meta->load_penalty_ms);
  }
  return (((egress + (transit + c.first_leg_ms)) + tier) + load) + kConfidenceWeightMs * (1.0 - confidence);
}

std::optional<RelayEstimate> estimate_best_relay(const routing::ActiveRoutingState& state,
                                                 std::optional<std::string_view> dc_id,
                                                 std::span<const RelayCandidate> candidates,
                                                 const ipc::ExitScope& scope) {
  if (candidates.empty()) return std::nullopt;
  const std::vector<routing::DcEgressScore>* scores = nullptr;
  if (dc_id) {
    const auto it = state.table.dc_egress.find(std::string(*dc_id));
    if (it != state.table.dc_egress.end()) scores = &it->second;
  }
  Best scoped_ordinary, all_ordinary, scoped_gated, all_gated;
  for (const RelayCandidate& c : candidates) {
    const double cost = relay_candidate_cost(state, scores, c);
    const routing::EgressRelayMeta* meta = meta_of(state, c.egress_relay_id);
    const bool in_scope = exit_scope_admits_relay(scope, c.egress_relay_id, meta);
    const bool gated = meta && meta->tier.kind == routing::RelayTier::Kind::exclude_if_not_better &&
                       std::isfinite(static_cast<double>(meta->tier.min_gain_ms));
    const double gain = gated ? std::fmax(static_cast<double>(meta->tier.min_gain_ms), 0.0) : 0.0;
    Best& scoped = gated ? scoped_gated : scoped_ordinary;
    Best& all = gated ? all_gated : all_ordinary;
    if (in_scope) scoped.offer(c, cost, gain);
    all.offer(c, cost, gain);
  }
  bool fallback = false;
  const Best* winner = resolve(scoped_ordinary, scoped_gated);
  if (!winner) {
    winner = resolve(all_ordinary, all_gated);
    fallback = true;
  }
  RelayEstimate out;
  if (dc_id) out.dc_id = std::string(*dc_id);
  out.cost_ms = winner->cost;
  out.ingress_relay_id = winner->candidate->ingress_relay_id;
  out.egress_relay_id = winner->candidate->egress_relay_id;
  out.scope_fallback = fallback;
  out.tag = winner->candidate->tag;
  return out;
}

bool exit_scope_admits_relay(const ipc::ExitScope& scope, std::uint32_t relay_id,
                             const routing::EgressRelayMeta* meta) {
  switch (scope.kind) {
    case ipc::ExitScope::Kind::Auto:
      return true;
    case ipc::ExitScope::Kind::Continent:
      return meta && equal_ignoring_ascii_case(meta->continent, scope.name);
    case ipc::ExitScope::Kind::Region:
      return meta && same_region(meta->region, scope.name);
    case ipc::ExitScope::Kind::FixedPop:
      return relay_id == scope.pop;
  }
  return false;
}

bool same_region(std::string_view a, std::string_view b) {
  if (equal_ignoring_ascii_case(a, b)) return true;
  return canonical_region_code(a) == canonical_region_code(b);
}

std::string canonical_region_code(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return "GLOBAL";
  std::string up(trimmed);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const Alias& a : kAliases)
    if (up == a.name) return std::string(a.code);
  if (up.size() > 2 && up.find('-') == 2 && is_upper_letter(up[0]) && is_upper_letter(up[1])) {
    const std::string_view prefix(up.data(), 2);
    if (prefix == "UK") return "GB";
    if (std::ranges::find(kCountryPrefixes, prefix) != kCountryPrefixes.end()) return std::string(prefix);
  }
  return up;
}

}  // namespace tervik::supervision
