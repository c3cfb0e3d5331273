#include "routing/table.hpp"

#include <fmt/format.h>

namespace tervik::routing {

// A value outside the enumeration gets the name of its default.
std::string_view prefix_source_name(PrefixSource source) noexcept {
  const std::string_view name = enum_text(source);
  return name.empty() ? enum_texts<PrefixSource>()[0] : name;
}

std::string_view relay_tier_name(RelayTier::Kind kind) noexcept {
  const std::string_view name = enum_text(kind);
  return name.empty() ? enum_text(RelayTier::Kind::standard) : name;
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

}  // namespace tervik::routing
