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

}  // namespace tervik::catalog
