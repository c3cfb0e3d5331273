#pragma once
// Datacenter and community-server records of a game catalog, and the parts of a catalog that destination
// classification reads.
#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/decode.hpp"
#include "routing/ipv4.hpp"

namespace tervik::routing {

/// One game datacenter with its subnets (paired by position with their prefix lengths).
struct Datacenter {
  std::uint32_t id = 0;
  std::uint32_t city_id = 0;
  std::optional<std::uint32_t> ipv4;
  std::string alias;
  std::vector<std::uint32_t> ranges__subnet;
  std::vector<std::uint8_t> ranges__mask;
  friend bool operator==(const Datacenter&, const Datacenter&) = default;
};
BOOST_DESCRIBE_STRUCT(Datacenter, (), (id, city_id, ipv4, alias, ranges__subnet, ranges__mask))

/// A community game server seen for the game; it counts from observed_at_ms until (excluding) expires_at_ms.
struct CommunityEndpoint {
  Ipv4Endpoint game;
  std::optional<std::uint16_t> query_port;
  std::string source;
  std::uint64_t observed_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::uint8_t confidence_pct = 0;
  friend bool operator==(const CommunityEndpoint&, const CommunityEndpoint&) = default;
};
BOOST_DESCRIBE_STRUCT(CommunityEndpoint, (), (game, query_port, source, observed_at_ms, expires_at_ms, confidence_pct))

/// One (subnet, mask) pair of a datacenter, host bits cleared.
struct DatacenterSubnet {
  std::uint32_t network = 0;
  std::uint8_t length = 0;
  std::uint32_t datacenter_id = 0;
};

struct DatacenterLabel {
  std::string label;
  bool is_valve = false;
};

/// Readers of the catalog's `datacenters` and `community` lists: each element a record (unknown members skipped,
/// repeated members refused, the first missing required member reported in declared order). Errors end reading
/// of the whole catalog object.
[[nodiscard]] json::JsonStatus read_datacenter(const json::JsonValue& v, std::vector<Datacenter>& out);
[[nodiscard]] json::JsonStatus read_community_endpoint(const json::JsonValue& v, std::vector<CommunityEndpoint>& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, Datacenter& out);
[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, CommunityEndpoint& out);

using DatacenterLabelMap = std::unordered_map<std::uint32_t, DatacenterLabel>;
using CommunityEndpointMap = std::unordered_map<Ipv4Endpoint, CommunityEndpoint, Ipv4EndpointHash>;

}  // namespace tervik::routing
