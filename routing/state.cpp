#include "routing/state.hpp"

namespace tervik::routing {

std::shared_ptr<const ActiveRoutingState> build_prefix_classifier(RoutingTable table,
                                                                  std::vector<Ed25519PublicKey> verifying_keys,
                                                                  std::string table_sha256) {
  auto index = std::make_shared<DestinationClassIndex>();
  for (const auto& p : table.prefixes) {
    PrefixValue v;
    v.expires_at_ms = p.expires_at_ms;
    v.dc_id = p.dc_id;
    v.confidence = p.confidence;
    v.is_valve_sdr = p.is_valve_sdr;
    index->tries[static_cast<std::size_t>(p.source)].insert(p.cidr.network, p.cidr.length, std::move(v));
  }
  auto state = std::make_shared<ActiveRoutingState>();
  state->transit.reserve(table.transit.size());
  for (const auto& t : table.transit) state->transit[RelayPair{t.ingress_id, t.egress_id}] = t.transit_ms;
  state->table = std::move(table);
  state->verifying_keys = std::move(verifying_keys);
  state->classifier = std::move(index);
  state->table_sha256 = std::move(table_sha256);
  return state;
}

Classification classify_with_routing_state(const ActiveRoutingState& state, std::uint32_t address, std::uint16_t port,
                                           std::uint64_t now_ms) noexcept {
  return classify_destination(*state.classifier, address, port, now_ms);
}

bool is_transit_known(const ActiveRoutingState& state, std::uint32_t ingress_id, std::uint32_t egress_id) noexcept {
  return ingress_id == egress_id || state.transit.contains(RelayPair{ingress_id, egress_id});
}

}  // namespace tervik::routing
