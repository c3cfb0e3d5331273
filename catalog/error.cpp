#include "catalog/error.hpp"

namespace tervik::catalog {

std::string_view invalid_reason_text(InvalidReason r) noexcept {
  switch (r) {
    case InvalidReason::ObjectSize:
      return "object size";
    case InvalidReason::ExpandedSize:
      return "expanded size";
    case InvalidReason::Content:
      return "profile, region, version or source digest";
    case InvalidReason::Datacenter:
      return "datacenter or subnet/mask pair";
    case InvalidReason::Ipv4Mask:
      return "IPv4 mask";
    case InvalidReason::CommunityEndpoint:
      return "community endpoint";
  }
  return "object size";
}

std::string CatalogError::to_string() const {
  switch (kind) {
    case CatalogErrorKind::Invalid:
      return "invalid catalog: " + std::string(invalid_reason_text(reason));
    case CatalogErrorKind::Signature:
      return "invalid catalog signature";
    case CatalogErrorKind::Compression:
      return "invalid catalog compression: " + detail;
    case CatalogErrorKind::Json:
      return "invalid catalog JSON: " + detail;
  }
  return "invalid catalog signature";
}

RefreshError RefreshError::fixed(RefreshErrorKind k) {
  const char* text = "";
  switch (k) {
    case RefreshErrorKind::Digest:
      text = "catalog digest";
      break;
    case RefreshErrorKind::Size:
      text = "catalog size";
      break;
    case RefreshErrorKind::ObjectHash:
      text = "catalog object hash";
      break;
    case RefreshErrorKind::GenerationMismatch:
      text = "catalog generation mismatch";
      break;
    case RefreshErrorKind::GenerationReplay:
      text = "catalog generation replay";
      break;
    case RefreshErrorKind::CacheDirectory:
      text = "catalog cache directory";
      break;
    case RefreshErrorKind::DeltaBase:
      text = "delta base";
      break;
    case RefreshErrorKind::DeltaOffset:
      text = "delta offset";
      break;
    case RefreshErrorKind::DeltaCopy:
      text = "delta copy";
      break;
    case RefreshErrorKind::DeltaOutputSize:
      text = "delta output size";
      break;
    case RefreshErrorKind::DeltaEditCount:
      text = "delta edit count";
      break;
    case RefreshErrorKind::Json:
    case RefreshErrorKind::Base64:
    case RefreshErrorKind::Url:
    case RefreshErrorKind::Http:
    case RefreshErrorKind::File:
    case RefreshErrorKind::Object:
      break;  // these carry their source's text
  }
  return {k, text};
}

}  // namespace tervik::catalog
