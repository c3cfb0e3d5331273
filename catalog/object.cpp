#include "catalog/object.hpp"

#include <algorithm>
#include <unordered_set>

#include "catalog/gzip.hpp"
#include "common/ascii_case.hpp"
#include "json/describe.hpp"
#include "json/reader.hpp"

namespace tervik::json {

template <>
struct JsonRecord<catalog::RegionObject> : JsonRecordDefaults {
  static constexpr std::string_view expecting = "struct RegionObject";
};

}  // namespace tervik::json

namespace tervik::catalog {

TERVIK_JSON_READ_RECORD(RegionObject)

namespace {

using namespace object_wire;

bool passes_content_check(const RegionObject& o, std::string_view game_id, std::string_view region) noexcept {
  return o.format_version == kFormatVersion && o.generation != 0 && o.profile.version != 0 && o.profile.id == game_id &&
         o.region == region && o.profile.transport == kTransport && !o.profile.expected_origins.empty() &&
         is_sha256_hex(o.source_sha256);
}

std::uint32_t network_of(std::uint32_t subnet, std::uint8_t length) noexcept {
  return length == 0 ? 0 : subnet & (~std::uint32_t{0} << (32 - length));
}

}  // namespace

bool is_sha256_hex(std::string_view text) noexcept {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool is_valve_source(std::string_view text) noexcept {
  return text.find("valve") != std::string_view::npos;
}

std::expected<RegionCatalog, CatalogError> read_catalog_object(ByteSpan object, const VerifyingKey& key,
                                                               std::string_view expected_game_id,
                                                               std::string_view expected_region) {
  if (object.size() < kMinObject || object.size() > kMaxObject) {
    return std::unexpected(CatalogError::invalid(InvalidReason::ObjectSize));
  }
  Ed25519Signature signature{};
  std::copy_n(object.begin(), kSignature, signature.begin());
  const ByteSpan body = object.subspan(kSignature);
  if (!key.verify(body, signature)) return std::unexpected(CatalogError::signature());

  auto text = gunzip_bounded(body, kMaxExpanded);
  if (text.outcome == GunzipResult::Outcome::Fault) return std::unexpected(CatalogError::compression(text.fault));
  if (text.outcome == GunzipResult::Outcome::TooLarge) {
    return std::unexpected(CatalogError::invalid(InvalidReason::ExpandedSize));
  }

  RegionObject o;
  {
    const auto doc = json::parse_json(text.output);
    if (!doc) return std::unexpected(CatalogError::json(doc.error()));
    std::string().swap(text.output);  // the tree holds everything from here on
    if (auto r = read_json(*doc, o); !r) return std::unexpected(CatalogError::json(r.error()));
  }
  if (!passes_content_check(o, expected_game_id, expected_region)) {
    return std::unexpected(CatalogError::invalid(InvalidReason::Content));
  }

  RegionCatalog c;
  for (const auto& dc : o.datacenters) {
    if (c.datacenter_labels.contains(dc.id) || dc.ranges__subnet.size() != dc.ranges__mask.size()) {
      return std::unexpected(CatalogError::invalid(InvalidReason::Datacenter));
    }
    routing::DatacenterLabel label;
    label.is_valve = is_valve_source(ascii_lower(dc.alias));
    label.label = dc.alias.empty() ? "dc:" + std::to_string(dc.id) : dc.alias;
    c.datacenter_labels.emplace(dc.id, std::move(label));
    for (std::size_t i = 0; i < dc.ranges__subnet.size(); ++i) {
      const std::uint8_t length = dc.ranges__mask[i];
      if (length > 32) return std::unexpected(CatalogError::invalid(InvalidReason::Ipv4Mask));
      c.prefixes.push_back(routing::DatacenterSubnet{network_of(dc.ranges__subnet[i], length), length, dc.id});
    }
  }
  for (auto& e : o.community) {
    const bool valid = e.game.port != 0 && e.query_port != std::uint16_t{0} && e.observed_at_ms < e.expires_at_ms &&
                       !e.source.empty() && e.confidence_pct <= 100 && !c.community.contains(e.game);
    if (!valid) return std::unexpected(CatalogError::invalid(InvalidReason::CommunityEndpoint));
    const routing::Ipv4Endpoint at = e.game;
    c.community.emplace(at, std::move(e));
  }
  c.region = std::move(o.region);
  c.profile = std::move(o.profile);
  c.generation = o.generation;
  return c;
}

}  // namespace tervik::catalog
