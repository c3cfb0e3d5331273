#include "routing/table.hpp"

#include <fmt/format.h>

namespace tervik {

std::string_view prefix_source_name(PrefixSource source) noexcept {
  switch (source) {
    case PrefixSource::official_catalog:
      return "official_catalog";
    case PrefixSource::learned:
      return "learned";
    case PrefixSource::asn_geo:
      return "asn_geo";
  }
  return "official_catalog";
}

std::string_view relay_tier_name(RelayTier::Kind kind) noexcept {
  switch (kind) {
    case RelayTier::Kind::on_net:
      return "on_net";
    case RelayTier::Kind::standard:
      return "standard";
    case RelayTier::Kind::overflow:
      return "overflow";
    case RelayTier::Kind::exclude_if_not_better:
      return "exclude_if_not_better";
  }
  return "standard";
}

RoutingTable clone_routing_table(const RoutingTable& table) {
  return table;
}

std::string RoutingTableError::text() const {
  switch (kind) {
    case Kind::Invalid:
      return fmt::format("invalid routing table: {}", invalid);
    case Kind::Signature:
      return "routing table signature verification failed";
    case Kind::Sha256Mismatch:
      return "routing table sha256 mismatch";
    case Kind::Expired:
      return "routing table expired";
    case Kind::DeltaBaseMismatch:
      return "delta base mismatch";
    case Kind::Json:
      return fmt::format("routing table json error: {}", json);
  }
  return {};
}

}  // namespace tervik
