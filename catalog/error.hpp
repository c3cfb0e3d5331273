#pragma once
// Why a catalog object was refused. Callers report the text and keep the catalog they had; no variant is ever
// retried on the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace tervik::catalog {

enum class CatalogErrorKind : std::uint8_t { Invalid, Signature, Compression, Json };

/// The fixed reasons of CatalogErrorKind::Invalid.
enum class InvalidReason : std::uint8_t {
  ObjectSize,
  ExpandedSize,
  Content,  // profile, region, version or source digest
  Datacenter,
  Ipv4Mask,
  CommunityEndpoint,
};

[[nodiscard]] std::string_view invalid_reason_text(InvalidReason r) noexcept;

struct CatalogError {
  CatalogErrorKind kind = CatalogErrorKind::Invalid;
  InvalidReason reason = InvalidReason::ObjectSize;  // Invalid only
  std::string detail;                                // Compression: the decompressor's text; Json: the reader's

  [[nodiscard]] static CatalogError invalid(InvalidReason r) { return {CatalogErrorKind::Invalid, r, {}}; }
  [[nodiscard]] static CatalogError signature() { return {CatalogErrorKind::Signature, {}, {}}; }
  [[nodiscard]] static CatalogError compression(std::string text) {
    return {CatalogErrorKind::Compression, {}, std::move(text)};
  }
  [[nodiscard]] static CatalogError json(const json::JsonError& e) {
    return {CatalogErrorKind::Json, {}, e.to_string()};
  }

  /// "invalid catalog: <reason>", "invalid catalog signature", "invalid catalog compression: <text>",
  /// "invalid catalog JSON: <text>".
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const CatalogError&, const CatalogError&) = default;
};

/// Why one refresh attempt (or one step of it) failed. The attempt's warning carries the text; a failed delta
/// step only sends the attempt on to the full object.
enum class RefreshErrorKind : std::uint8_t {
  Digest,              // "catalog digest": the pointer's sha256 is not 64 hexadecimal digits
  Size,                // "catalog size": a file is, or declares to be, longer than its limit
  ObjectHash,          // "catalog object hash"
  GenerationMismatch,  // "catalog generation mismatch"
  GenerationReplay,    // "catalog generation replay"
  CacheDirectory,      // "catalog cache directory"
  DeltaBase,           // "delta base"
  DeltaOffset,         // "delta offset"
  DeltaCopy,           // "delta copy"
  DeltaOutputSize,     // "delta output size"
  DeltaEditCount,      // "delta edit count": more edits than a delta may hold
  Json,                // the JSON reader's text (pointer or delta)
  Base64,              // the base64 decoder's text (an Insert edit)
  Url,                 // the URL parser's text
  Http,                // the HTTPS client's text (transport, status, time limit)
  File,                // the file system's text
  Object,              // the catalog object check's text (CatalogError)
};

struct RefreshError {
  RefreshErrorKind kind = RefreshErrorKind::Http;
  std::string text;

  [[nodiscard]] static RefreshError fixed(RefreshErrorKind k);
  [[nodiscard]] const std::string& to_string() const noexcept { return text; }
  friend bool operator==(const RefreshError&, const RefreshError&) = default;
};

}  // namespace tervik::catalog
