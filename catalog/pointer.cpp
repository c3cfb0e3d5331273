#include "catalog/pointer.hpp"

#include "catalog/object.hpp"
#include "json/decode.hpp"
#include "json/reader.hpp"

namespace tervik::catalog {

std::expected<Pointer, RefreshError> read_catalog_pointer(std::string_view text) {
  const auto doc = json::parse_json(text);
  if (!doc) return std::unexpected(RefreshError{RefreshErrorKind::Json, doc.error().to_string()});
  Pointer p;
  auto r = json::RecordReader("struct Pointer")
               .required("generation", p.generation)
               .required("sha256", p.sha256)
               .optional("delta_base", p.delta_base)
               .read(*doc);
  if (!r) return std::unexpected(RefreshError{RefreshErrorKind::Json, r.error().to_string()});
  if (!is_sha256_hex(p.sha256)) return std::unexpected(RefreshError::fixed(RefreshErrorKind::Digest));
  return p;
}

}  // namespace tervik::catalog
