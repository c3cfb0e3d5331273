#pragma once
// The catalog pointer ("latest.json" in a store's directory): the generation and digest of the current object,
// and the one earlier object from which a delta is published.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/error.hpp"

namespace tervik::catalog {

inline constexpr std::size_t kMaxPointerBytes = 2'048;

struct Pointer {
  std::uint64_t generation = 0;
  /// SHA-256 of the current ".hvz" file. Either case passes the digest check, but every comparison is byte for
  /// byte against lower-case digests, so upper case never matches.
  std::string sha256;
  std::optional<std::string> delta_base;
};

/// Reads a pointer text (object or array form, unknown members skipped, nothing but white space after it) and
/// checks its digest. Errors: the JSON reader's text; "catalog digest" when sha256 is not 64 hexadecimal digits.
[[nodiscard]] std::expected<Pointer, RefreshError> read_catalog_pointer(std::string_view text);

}  // namespace tervik::catalog
