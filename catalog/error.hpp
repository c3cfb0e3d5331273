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
  [[nodiscard]] static CatalogError json(const JsonError& e) { return {CatalogErrorKind::Json, {}, e.to_string()}; }

  /// "invalid catalog: <reason>", "invalid catalog signature", "invalid catalog compression: <text>",
  /// "invalid catalog JSON: <text>".
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const CatalogError&, const CatalogError&) = default;
};

}  // namespace tervik::catalog
