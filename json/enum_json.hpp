#pragma once
// The JSON form of a described enumeration (common/enum_text.hpp): its snake_case text, read with the errors of
// read_unit_enum.
#include "common/enum_text.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"

namespace tervik::json {

/// Reads a text of `names` (in declaration order) into the enumerator at the same place.
template <DescribedEnum E>
[[nodiscard]] JsonStatus read_enum_as(const JsonValue& v, E& out, std::span<const std::string_view> names,
                                      JsonSource source = JsonSource::Buffered) {
  const auto index = read_unit_enum(v, names, source);
  if (!index) return std::unexpected(index.error());
  out = enum_values<E>()[*index];
  return {};
}

/// Reads an enumeration by its snake_case text.
template <DescribedEnum E>
[[nodiscard]] JsonStatus read_enum_text(const JsonValue& v, E& out, JsonSource source = JsonSource::Buffered) {
  return read_enum_as(v, out, enum_texts<E>(), source);
}

template <DescribedEnum E>
void write_enum_text(JsonWriter& w, E v) {
  w.value(enum_text(v));
}

}  // namespace tervik::json
