#include "catalog/delta.hpp"

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "json/reader.hpp"

namespace tervik::catalog {
namespace {

constexpr std::string_view kUntaggedEdit = "data did not match any variant of untagged enum Edit";
// A Copy edit needs an object and two commas, an Insert one of each, plus the document's own few.
constexpr std::size_t kMaxStructuralMarks = 4 * kMaxDeltaEdits + 16;

// Arrays, objects and commas outside strings: every JSON value but the first of a container follows a comma and
// every container opens with a bracket, so this bounds the number of values the parser would build.
std::size_t structural_marks(std::string_view text) noexcept {
  std::size_t marks = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == '[' || c == '{') {
      ++marks;
    }
  }
  return marks;
}

bool is_base64_symbol(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

RefreshError json_error(const json::JsonError& e) {
  return {RefreshErrorKind::Json, e.to_string()};
}

}  // namespace

json::JsonStatus read_catalog_edit(const json::JsonValue& v, Edit& out) {
  CopyEdit copy;
  if (json::RecordReader("struct Copy").required("offset", copy.offset).required("length", copy.length).read(v)) {
    out = copy;
    return {};
  }
  InsertEdit insert;
  if (json::RecordReader("struct Insert").required("data", insert.data).read(v)) {
    out = std::move(insert);
    return {};
  }
  return std::unexpected(json::JsonError(std::string(kUntaggedEdit)));
}

std::expected<Delta, RefreshError> read_catalog_delta(std::string_view text) {
  if (structural_marks(text) > kMaxStructuralMarks)
    return std::unexpected(RefreshError::fixed(RefreshErrorKind::DeltaEditCount));
  const auto doc = json::parse_json(text);
  if (!doc) return std::unexpected(json_error(doc.error()));
  Delta d;
  const json::JsonValue* edits = nullptr;
  auto r = json::RecordReader("struct Delta")
               .required("base_sha256", d.base_sha256)
               .required(
                   "edits", edits,
                   +[](const json::JsonValue& value, const json::JsonValue*& target) -> json::JsonStatus {
                     if (value.kind() != json::JsonKind::Array)
                       return std::unexpected(json::json_invalid_type(value, "a sequence"));
                     target = &value;
                     return {};
                   })
               .read(*doc);
  if (!r) return std::unexpected(json_error(r.error()));
  if (edits->items().size() > kMaxDeltaEdits)
    return std::unexpected(RefreshError::fixed(RefreshErrorKind::DeltaEditCount));
  d.edits.reserve(edits->items().size());
  for (const auto& item : edits->items()) {
    Edit e;
    if (auto er = read_catalog_edit(item, e); !er) return std::unexpected(json_error(er.error()));
    d.edits.push_back(std::move(e));
  }
  return d;
}

std::string base64_fault(std::string_view text) {
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=' && i >= symbols) continue;
    if (c == '=') return fmt::format("Invalid padding at offset {}", i);
    if (!is_base64_symbol(c)) return fmt::format("Invalid symbol {}, offset {}", static_cast<unsigned char>(c), i);
  }
  if (text.size() % 4 != 0) return fmt::format("Invalid input length {}", text.size());
  if (text.size() - symbols > 2) return fmt::format("Invalid padding at offset {}", symbols);
  if (!base64_decode(text))
    return fmt::format("Invalid last symbol {}, offset {}", static_cast<unsigned char>(text[symbols - 1]), symbols - 1);
  return {};
}

std::expected<Bytes, RefreshError> apply_catalog_delta(ByteSpan base, std::string_view delta_text) {
  auto delta = read_catalog_delta(delta_text);
  if (!delta) return std::unexpected(std::move(delta.error()));
  if (delta->base_sha256 != sha256_hex(base)) return std::unexpected(RefreshError::fixed(RefreshErrorKind::DeltaBase));

  Bytes out;
  for (const auto& edit : delta->edits) {
    if (const auto* copy = std::get_if<CopyEdit>(&edit)) {
      if (copy->length > UINT64_MAX - copy->offset)
        return std::unexpected(RefreshError::fixed(RefreshErrorKind::DeltaOffset));
      if (copy->length > kMaxDeltaOutput - out.size()) {
        return std::unexpected(RefreshError::fixed(RefreshErrorKind::DeltaOutputSize));
      }
      if (copy->offset + copy->length > base.size())
        return std::unexpected(RefreshError::fixed(RefreshErrorKind::DeltaCopy));
      const auto from = base.subspan(static_cast<std::size_t>(copy->offset), static_cast<std::size_t>(copy->length));
      out.insert(out.end(), from.begin(), from.end());
    } else {
      const auto& data = std::get<InsertEdit>(edit).data;
      auto bytes = base64_decode(data);
      if (!bytes) return std::unexpected(RefreshError{RefreshErrorKind::Base64, base64_fault(data)});
      if (bytes->size() > kMaxDeltaOutput - out.size()) {
        return std::unexpected(RefreshError::fixed(RefreshErrorKind::DeltaOutputSize));
      }
      out.insert(out.end(), bytes->begin(), bytes->end());
    }
  }
  return out;
}

}  // namespace tervik::catalog
