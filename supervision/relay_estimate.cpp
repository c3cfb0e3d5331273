#include "supervision/relay_estimate.hpp"

#include <algorithm>
#include <compare>
#include <map>

#include "supervision/relay_cost.hpp"

namespace tervik::supervision {
namespace {

void keep_cheaper(std::map<std::uint32_t, double>& costs, std::uint32_t relay_id, double cost) {
  const auto [it, inserted] = costs.try_emplace(relay_id, cost);
  if (!inserted && cost < it->second) it->second = cost;  // a NaN never replaces
}

}  // namespace

FirstLegLookup remembered_first_legs(const RelayEwmaTable& memory, std::string interface_label,
                                     std::uint64_t now_unix_ms) {
  return [&memory, label = std::move(interface_label), now_unix_ms](std::uint32_t relay_id) -> std::optional<double> {
    const RelayEwmaEntry* e = memory.lookup_relay_ewma(relay_id, label, now_unix_ms);
    if (!e) return std::nullopt;
    return e->ewma_ms;
  };
}

std::vector<RelayRank> estimate_relay_for_destination(std::optional<std::string_view> dc_label,
                                                      const routing::ActiveRoutingState& state,
                                                      const FirstLegLookup& first_leg, const ipc::ExitScope& scope,
                                                      std::size_t wanted) {
  const std::size_t limit = std::clamp<std::size_t>(wanted, 1, kMaxRelayRanking);
  const routing::RoutingTable& table = state.table;
  const auto leg = [&](std::uint32_t relay_id) {
    const auto remembered = first_leg ? first_leg(relay_id) : std::nullopt;
    return remembered.value_or(kUnknownFirstLegMs);
  };
  const auto priced = [&](std::uint32_t ingress, std::uint32_t egress, std::uint8_t kind) {
    const RelayCandidate c{leg(ingress), ingress, egress, kind};
    return estimate_best_relay(state, dc_label, std::span(&c, 1), scope);
  };

  std::map<std::uint32_t, double> costs;
  for (const auto& [id, meta] : table.egress_meta) {
    if (!exit_scope_admits_relay(scope, id, &meta)) continue;
    const auto estimate = priced(id, id, 0);
    const double cost =
        estimate ? estimate->cost_ms : leg(id) + static_cast<double>(meta.tier_cost_ms + meta.load_penalty_ms);
    keep_cheaper(costs, id, cost);
  }

  if (dc_label) {
    if (const auto scores = table.dc_egress.find(std::string(*dc_label)); scores != table.dc_egress.end()) {
      std::vector<std::uint32_t> exits;
      for (const routing::DcEgressScore& s : scores->second) {
        if (exits.size() == kMaxTransitExits) break;
        const auto meta = table.egress_meta.find(s.egress_id);
        if (exit_scope_admits_relay(scope, s.egress_id, meta == table.egress_meta.end() ? nullptr : &meta->second))
          exits.push_back(s.egress_id);
      }
      for (const routing::TransitEntry& t : table.transit) {
        if (t.ingress_id == t.egress_id || std::ranges::find(exits, t.egress_id) == exits.end()) continue;
        if (const auto estimate = priced(t.ingress_id, t.egress_id, 1))
          keep_cheaper(costs, t.ingress_id, estimate->cost_ms);
      }
    }
  }

  std::vector<RelayRank> out;
  out.reserve(costs.size());
  for (const auto& [id, cost] : costs) out.push_back({id, cost});
  std::ranges::stable_sort(out, [](const RelayRank& a, const RelayRank& b) {
    const auto order = std::strong_order(a.cost_ms, b.cost_ms);
    return order != 0 ? order < 0 : a.relay_id < b.relay_id;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace tervik::supervision
