#pragma once
// The active routing state: a verified table with its prefix classifier and transit map. Immutable once
// built, shared by reference count and replaced whole when a new table is installed.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/ed25519.hpp"
#include "routing/dest_class.hpp"
#include "routing/table.hpp"

namespace tervik::routing {

struct RelayPair {
  std::uint32_t ingress_id = 0;
  std::uint32_t egress_id = 0;
  friend constexpr bool operator==(const RelayPair&, const RelayPair&) = default;
};
struct RelayPairHash {
  [[nodiscard]] std::size_t operator()(const RelayPair& p) const noexcept {
    const std::uint64_t key = (std::uint64_t{p.ingress_id} << 32) | p.egress_id;
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 17);
  }
};
using TransitMap = std::unordered_map<RelayPair, float, RelayPairHash>;

struct ActiveRoutingState {
  RoutingTable table;
  std::vector<Ed25519PublicKey> verifying_keys;
  std::shared_ptr<const DestinationClassIndex> classifier;  // one trie per prefix source, empty exact map
  TransitMap transit;                                       // transit_ms by (ingress_id, egress_id)
  std::string table_sha256;  // digest text the installer names the table by (envelope or delta target); may be empty
};

/// Builds the state of a verified table: its prefixes go into the trie of their source (a later entry of the
/// same prefix and source wins), its transit entries into the map (a repeated pair keeps the later value).
/// `table_sha256` is kept as given, so the next sync can name the table it holds.
[[nodiscard]] std::shared_ptr<const ActiveRoutingState> build_prefix_classifier(
    RoutingTable table, std::vector<Ed25519PublicKey> verifying_keys, std::string table_sha256 = {});

/// classify_destination through the state's classifier. The label is a view into the state.
[[nodiscard]] Classification classify_with_routing_state(const ActiveRoutingState& state, std::uint32_t address,
                                                         std::uint16_t port, std::uint64_t now_ms) noexcept;

/// True when the ids are equal or the table lists the (ingress, egress) pair.
[[nodiscard]] bool is_transit_known(const ActiveRoutingState& state, std::uint32_t ingress_id,
                                    std::uint32_t egress_id) noexcept;

}  // namespace tervik::routing
