#pragma once
// Catalog deltas (".delta" files): the target object's file bytes described as copies from the active object's
// bytes and inserted runs, so a refresh need not download the whole object. The result is raw ".hvz" bytes,
// signature included, and still has to pass the object check.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog/error.hpp"
#include "common/bytes.hpp"
#include "json/decode.hpp"

namespace tervik::catalog {

/// Largest delta output, the same as the largest object.
inline constexpr std::size_t kMaxDeltaOutput = 4'194'304;
/// Most edits a delta may hold. A delta of many tiny edits would otherwise grow a JSON tree many times the size
/// of its 4 MiB text; before parsing, the text's arrays, objects and commas are bounded to what this many edits
/// need, so the tree stays small whatever the text.
inline constexpr std::size_t kMaxDeltaEdits = 16'384;

struct CopyEdit {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const CopyEdit&, const CopyEdit&) = default;
};
struct InsertEdit {
  std::string data;  // standard base64, canonical
  friend bool operator==(const InsertEdit&, const InsertEdit&) = default;
};
using Edit = std::variant<CopyEdit, InsertEdit>;

struct Delta {
  std::string base_sha256;
  std::vector<Edit> edits;
};

/// An edit is told apart by its members, not by a tag: read as a Copy, else as an Insert, else "data did not
/// match any variant of untagged enum Edit".
[[nodiscard]] json::JsonStatus read_catalog_edit(const json::JsonValue& v, Edit& out);

/// Reads a delta text. Errors: "delta edit count" (too many edits, or a text with more structure than that many
/// edits need: refused before the tree is built); the JSON reader's text.
[[nodiscard]] std::expected<Delta, RefreshError> read_catalog_delta(std::string_view text);

/// Builds the target object's bytes from the base object's bytes. Errors, in the order they are checked:
/// the delta's reading errors; "delta base" (base_sha256 is not the lower-case digest of base, byte for byte);
/// per edit "delta offset" (offset + length overflows 64 bits), "delta output size" (the output would pass
/// 4 MiB), "delta copy" (beyond the base's end), or the base64 decoder's text for an Insert. An empty edit list
/// gives empty bytes, which the object check refuses.
[[nodiscard]] std::expected<Bytes, RefreshError> apply_catalog_delta(ByteSpan base, std::string_view delta_text);

/// Why a text is not canonical standard base64 (the symbol and its offset, the length, or the padding); empty
/// when it is.
[[nodiscard]] std::string base64_fault(std::string_view text);

}  // namespace tervik::catalog
