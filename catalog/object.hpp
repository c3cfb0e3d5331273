#pragma once
// The signed catalog object (".hvz", and the cache file "active.hvz") and its reader: one game in one region,
// its profile, datacenter prefixes and community servers, checked and turned into the immutable RegionCatalog
// that the routing hub and destination classification read.
//
// Byte layout: a 64-byte Ed25519 signature (R then S) over every byte that follows, then one gzip member whose
// content is the JSON RegionObject. No magic number or length field; the format version is inside the JSON.
#include <boost/describe/class.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/error.hpp"
#include "catalog/game_profile.hpp"
#include "common/bytes.hpp"
#include "crypto/verifying_key.hpp"
#include "routing/catalog_records.hpp"

namespace tervik::catalog {

namespace object_wire {
inline constexpr std::size_t kSignature = 64;
inline constexpr std::size_t kMinBody = 1;
inline constexpr std::size_t kMinObject = kSignature + kMinBody;
inline constexpr std::size_t kMaxObject = 4'194'304;     // 4 MiB, signature included
inline constexpr std::size_t kMaxExpanded = 16'777'216;  // 16 MiB of JSON text
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::string_view kTransport = "udp4";
static_assert(kMinObject == 65);
}  // namespace object_wire

/// The JSON body of an object.
struct RegionObject {
  std::uint32_t format_version = 0;
  std::uint64_t generation = 0;
  std::string region;
  std::string source_sha256;
  GameProfile profile;
  std::vector<routing::Datacenter> datacenters;
  std::vector<routing::CommunityEndpoint> community;
};
BOOST_DESCRIBE_STRUCT(RegionObject, (),
                      (format_version, generation, region, source_sha256, profile, datacenters, community))

[[nodiscard]] json::JsonStatus read_json(const json::JsonValue& v, RegionObject& out);

/// A verified catalog; never changed once built (the store replaces it whole).
struct RegionCatalog {
  std::string region;
  GameProfile profile;
  /// One entry per (subnet, mask) pair, host bits cleared, datacenters in object order and pairs in order;
  /// a prefix listed by several datacenters appears once for each.
  std::vector<routing::DatacenterSubnet> prefixes;
  routing::DatacenterLabelMap datacenter_labels;
  routing::CommunityEndpointMap community;
  std::uint64_t generation = 0;
};

/// True for exactly 64 digits 0-9, a-f, A-F: a SHA-256 digest as objects and pointers may write it.
[[nodiscard]] bool is_sha256_hex(std::string_view text) noexcept;

/// True when text holds "valve" (bytes compared exactly: callers lower-case first).
[[nodiscard]] bool is_valve_source(std::string_view text) noexcept;

/// Verifies, decompresses, parses and checks one object; a pure function. The first failing step decides the
/// error: size ("object size"), signature, decompression (a decompressor fault, or "expanded size" past 16 MiB),
/// JSON, the combined content check ("profile, region, version or source digest": format 1, generation and
/// profile version not 0, the expected game id and region byte for byte, transport "udp4", origins not empty,
/// a 64-digit source digest of either case), datacenters ("datacenter or subnet/mask pair", "IPv4 mask"), then
/// community endpoints ("community endpoint"). Nothing is decompressed before the signature has passed.
/// Errors (caller action): every CatalogError — report its text, keep the catalog held before.
[[nodiscard]] std::expected<RegionCatalog, CatalogError> read_catalog_object(ByteSpan object, const VerifyingKey& key,
                                                                             std::string_view expected_game_id,
                                                                             std::string_view expected_region);

}  // namespace tervik::catalog
