#include "json/decode.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace tervik::json {

namespace {

std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string expected_names(std::span<const std::string_view> names, std::string_view none) {
  if (names.empty()) return std::string(none);
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  return "expected one of " + quoted_list(names);
}

// An integer outside the target's range is named by its value: a number is no secret, and the value is what
// the sender needs to find the fault.
template <class U>
JsonStatus read_unsigned(const JsonValue& v, U& out, std::string_view type_name) {
  switch (v.kind()) {
    case JsonKind::Unsigned:
      if (v.as_unsigned() > std::numeric_limits<U>::max()) {
        return std::unexpected(
            JsonError(fmt::format("invalid value: {}, expected {}", v.as_unsigned(), type_name), v.pos()));
      }
      out = static_cast<U>(v.as_unsigned());
      return {};
    case JsonKind::Negative:
      return std::unexpected(
          JsonError(fmt::format("invalid value: {}, expected {}", v.as_negative(), type_name), v.pos()));
    default:
      // Written as an integer (beyond 64 bits, or -0) it is still an integer, only out of range.
      if (const std::string_view digits = v.big_integer_text(); !digits.empty()) {
        return std::unexpected(JsonError(fmt::format("invalid value: {}, expected {}", digits, type_name), v.pos()));
      }
      return std::unexpected(json_invalid_type(v, type_name));
  }
}

}  // namespace

JsonError json_invalid_type(const JsonValue& found, std::string_view expected) {
  return JsonError(fmt::format("invalid type: {}, expected {}", json_kind_name(found.kind()), expected), found.pos());
}

JsonError json_invalid_value(const JsonValue& found, std::string_view expected) {
  return JsonError(fmt::format("invalid value: {}, expected {}", json_kind_name(found.kind()), expected), found.pos());
}

JsonError json_incomplete(const JsonValue& v) {
  JsonError e("incomplete", v.pos());
  e.incomplete = true;
  return e;
}

JsonError json_missing_field(std::string_view name, JsonPos at) {
  return JsonError(fmt::format("missing field `{}`", name), at);
}

JsonError json_duplicate_field(std::string_view name, JsonPos at) {
  return JsonError(fmt::format("duplicate field `{}`", name), at);
}

JsonError json_unknown_field(std::string_view name, std::span<const std::string_view> fields, JsonPos at) {
  return JsonError(fmt::format("unknown field `{}`, {}", name, expected_names(fields, "there are no fields")), at);
}

JsonError json_unknown_variant(std::string_view name, std::span<const std::string_view> variants, JsonPos at) {
  return JsonError(fmt::format("unknown variant `{}`, {}", name, expected_names(variants, "there are no variants")),
                   at);
}

JsonError json_invalid_length(std::size_t n, std::string_view expected, JsonPos at) {
  return JsonError(fmt::format("invalid length {}, expected {}", n, expected), at);
}

JsonError json_too_many_elements(std::size_t count, std::size_t expected, const JsonValue& first_extra,
                                 JsonSource source) {
  if (source == JsonSource::Text) return JsonError("trailing characters", first_extra.pos());
  return json_invalid_length(count, fmt::format("{} element{} in sequence", expected, expected == 1 ? "" : "s"),
                             first_extra.pos());
}

JsonError json_custom(std::string message, const JsonValue& at) {
  return JsonError(std::move(message), at.pos());
}

JsonStatus read_json(const JsonValue& v, bool& out) {
  if (v.kind() != JsonKind::Bool) return std::unexpected(json_invalid_type(v, "a boolean"));
  out = v.as_bool();
  return {};
}
JsonStatus read_json(const JsonValue& v, std::uint8_t& out) {
  return read_unsigned(v, out, "u8");
}
JsonStatus read_json(const JsonValue& v, std::uint16_t& out) {
  return read_unsigned(v, out, "u16");
}
JsonStatus read_json(const JsonValue& v, std::uint32_t& out) {
  return read_unsigned(v, out, "u32");
}
JsonStatus read_json(const JsonValue& v, std::uint64_t& out) {
  return read_unsigned(v, out, "u64");
}

JsonStatus read_json(const JsonValue& v, double& out) {
  if (!v.is_number()) return std::unexpected(json_invalid_type(v, "f64"));
  out = v.number_as_double();
  return {};
}

JsonStatus read_json(const JsonValue& v, float& out) {
  switch (v.kind()) {
    case JsonKind::Unsigned:
      out = static_cast<float>(v.as_unsigned());
      return {};
    case JsonKind::Negative:
      out = static_cast<float>(v.as_negative());
      return {};
    case JsonKind::Float:
      if (const std::string_view digits = v.big_integer_text(); !digits.empty()) {
        // One rounding from the digits: through the double, an integer beyond 64 bits would be rounded twice.
        float nearest = 0;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), nearest);
        if (r.ec == std::errc::result_out_of_range) {
          nearest =
              digits.front() == '-' ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        }
        out = nearest;
        return {};
      }
      out = static_cast<float>(v.as_float());
      return {};
    default:
      return std::unexpected(json_invalid_type(v, "f32"));
  }
}

JsonStatus read_json(const JsonValue& v, std::string& out) {
  if (v.kind() != JsonKind::String) return std::unexpected(json_invalid_type(v, "a string"));
  out = v.as_string();
  return {};
}

JsonStatus read_json(const JsonValue& v, SecretString& out) {
  if (v.kind() != JsonKind::String) return std::unexpected(json_invalid_type(v, "a string"));
  out = SecretString(v.as_string());
  return {};
}

std::expected<EnumChoice, JsonError> read_enum(const JsonValue& v, std::span<const EnumVariant> variants) {
  std::array<std::string_view, 32> names{};
  const std::size_t n = std::min(variants.size(), names.size());
  for (std::size_t i = 0; i < n; ++i) names[i] = variants[i].name;
  const std::span<const std::string_view> name_list(names.data(), n);
  auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < n; ++i) {
      if (variants[i].name == name) return i;
    }
    return std::nullopt;
  };

  if (v.kind() == JsonKind::String) {
    const auto i = find(v.as_string());
    if (!i) return std::unexpected(json_unknown_variant(v.as_string(), name_list, v.pos()));
    if (variants[*i].has_data) {
      return std::unexpected(JsonError("invalid type: unit variant, expected newtype variant", v.pos()));
    }
    return EnumChoice{*i, nullptr};
  }
  if (v.kind() == JsonKind::Object) {
    if (v.members().size() != 1) {
      return std::unexpected(JsonError("invalid value: map, expected map with a single key", v.pos()));
    }
    const JsonMember& m = v.members().front();
    const auto i = find(m.key);
    if (!i) return std::unexpected(json_unknown_variant(m.key, name_list, m.key_pos));
    if (variants[*i].has_data) return EnumChoice{*i, &m.value};
    const bool empty_object = m.value.kind() == JsonKind::Object && m.value.members().empty();
    if (!m.value.is_null() && !empty_object) return std::unexpected(json_invalid_type(m.value, "unit variant"));
    return EnumChoice{*i, nullptr};
  }
  return std::unexpected(json_invalid_type(v, "string or map"));
}

std::expected<std::size_t, JsonError> read_unit_enum(const JsonValue& v, std::span<const std::string_view> names,
                                                     bool allow_index) {
  if (allow_index && v.kind() == JsonKind::Unsigned) {
    if (v.as_unsigned() >= names.size()) {
      return std::unexpected(
          json_custom(fmt::format("invalid value: integer, expected variant index 0 <= i < {}", names.size()), v));
    }
    return static_cast<std::size_t>(v.as_unsigned());
  }
  std::array<EnumVariant, 32> variants{};
  const std::size_t n = std::min(names.size(), variants.size());
  for (std::size_t i = 0; i < n; ++i) variants[i] = EnumVariant{names[i], false};
  auto r = read_enum(v, std::span<const EnumVariant>(variants.data(), n));
  if (!r) return std::unexpected(std::move(r.error()));
  return r->index;
}

std::expected<std::size_t, JsonError> read_unit_enum(const JsonValue& v, std::span<const std::string_view> names,
                                                     JsonSource source) {
  if (source == JsonSource::Buffered) return read_unit_enum(v, names);
  if (v.kind() != JsonKind::String && v.kind() != JsonKind::Object) {
    return std::unexpected(JsonError("expected value", v.pos()));
  }
  if (v.kind() == JsonKind::Object && v.members().size() == 1 && !v.members().front().value.is_null()) {
    return std::unexpected(json_invalid_type(v.members().front().value, "unit"));
  }
  return read_unit_enum(v, names);
}

std::expected<std::uint32_t, JsonError> read_u32_key(const JsonMember& m) {
  const std::string_view key = m.key;
  const auto invalid = [&](std::string message) { return std::unexpected(JsonError(std::move(message), m.key_pos)); };
  if (key.empty() || (key.front() != '-' && (key.front() < '0' || key.front() > '9'))) {
    return invalid("invalid value: expected key to be a number in quotes");
  }
  // The JSON number grammar: an optional minus, then 0 or digits without a leading zero, then no fraction or
  // exponent for an integer key.
  const bool negative = key.front() == '-';
  const std::string_view digits = negative ? key.substr(1) : key;
  std::size_t n = 0;
  while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
  if (n == 0 || (digits[0] == '0' && n > 1)) return invalid("invalid number");
  if (n < digits.size()) {
    const char next = digits[n];
    if (next == '.' || next == 'e' || next == 'E') return invalid("invalid type: floating point, expected u32");
    return invalid("invalid number");
  }
  std::uint64_t value = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + n, value);
  if (r.ec != std::errc() || value > std::numeric_limits<std::uint32_t>::max()) {
    return invalid(fmt::format("invalid value: {}{}, expected u32", negative ? "-" : "", digits));
  }
  if (negative && value != 0) return invalid(fmt::format("invalid value: -{}, expected u32", digits));
  return static_cast<std::uint32_t>(value);
}

std::expected<TaggedRecord, JsonError> read_tag(const JsonValue& v, std::string_view tag_key,
                                                std::span<const std::string_view> names, std::string_view expecting,
                                                bool allow_index) {
  auto lookup = [&](const JsonValue& tag, JsonPos at) -> std::expected<std::size_t, JsonError> {
    if (allow_index && tag.kind() == JsonKind::Unsigned) {
      if (tag.as_unsigned() >= names.size()) {
        return std::unexpected(
            json_custom(fmt::format("invalid value: integer, expected variant index 0 <= i < {}", names.size()), tag));
      }
      return static_cast<std::size_t>(tag.as_unsigned());
    }
    if (tag.kind() != JsonKind::String) return std::unexpected(json_invalid_type(tag, "variant identifier"));
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == tag.as_string()) return i;
    }
    return std::unexpected(json_unknown_variant(tag.as_string(), names, at));
  };

  if (v.kind() == JsonKind::Object) {
    std::optional<std::size_t> found;
    for (const auto& m : v.members()) {
      if (m.key != tag_key) continue;
      if (found) return std::unexpected(json_duplicate_field(tag_key, m.key_pos));
      auto i = lookup(m.value, m.value.pos());
      if (!i) return std::unexpected(std::move(i.error()));
      found = *i;
    }
    if (!found) return std::unexpected(v.partial() ? json_incomplete(v) : json_missing_field(tag_key, v.pos()));
    return TaggedRecord{*found, 0};
  }
  if (v.kind() == JsonKind::Array) {
    if (v.items().empty()) {
      return std::unexpected(v.partial() ? json_incomplete(v) : json_missing_field(tag_key, v.pos()));
    }
    auto i = lookup(v.items().front(), v.items().front().pos());
    if (!i) return std::unexpected(std::move(i.error()));
    return TaggedRecord{*i, 1};
  }
  return std::unexpected(json_invalid_type(v, expecting));
}

JsonStatus RecordReader::read(const JsonValue& v, std::size_t array_offset) {
  if (v.kind() == JsonKind::Object) return read_object(v);
  if (v.kind() == JsonKind::Array) return read_array(v, array_offset);
  return std::unexpected(json_invalid_type(v, expecting_));
}

JsonStatus RecordReader::read_object(const JsonValue& v) {
  std::array<bool, kMaxMembers> seen{};
  for (const auto& m : v.members()) {
    std::size_t i = 0;
    while (i < count_ && bindings_[i].name != m.key) ++i;
    if (i == count_) {
      if (unknown_ == UnknownMembers::Refuse && m.key != ignored_) {
        std::array<std::string_view, kMaxMembers> names{};
        for (std::size_t k = 0; k < count_; ++k) names[k] = bindings_[k].name;
        return std::unexpected(
            json_unknown_field(m.key, std::span<const std::string_view>(names.data(), count_), m.key_pos));
      }
      continue;
    }
    if (seen[i]) return std::unexpected(json_duplicate_field(m.key, m.key_pos));
    seen[i] = true;
    const Binding& b = bindings_[i];
    if (auto r = b.thunk(m.value, b.target, b.fn); !r) return r;
  }
  if (v.partial()) return std::unexpected(json_incomplete(v));  // what is missing may have come after the break
  for (std::size_t i = 0; i < count_; ++i) {
    if (!seen[i] && bindings_[i].presence == Presence::Required) {
      return std::unexpected(json_missing_field(bindings_[i].name, v.pos()));
    }
  }
  return {};
}

std::string RecordReader::with_elements() const {
  return fmt::format("{} with {} element{}", expecting_, count_, count_ == 1 ? "" : "s");
}

JsonStatus RecordReader::read_array(const JsonValue& v, std::size_t offset) {
  const auto& items = v.items();
  const std::size_t present = items.size() > offset ? items.size() - offset : 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const Binding& b = bindings_[i];
    if (i >= present) {
      if (v.partial()) return std::unexpected(json_incomplete(v));
      if (b.presence == Presence::Required || b.required_in_array)
        return std::unexpected(json_invalid_length(present, with_elements(), v.pos()));
      continue;
    }
    if (auto r = b.thunk(items[offset + i], b.target, b.fn); !r) return r;
  }
  if (present > count_) {
    if (source_ == JsonSource::Text)
      return std::unexpected(JsonError("trailing characters", items[offset + count_].pos()));
    return std::unexpected(
        json_invalid_length(present, fmt::format("{} element{} in sequence", count_, count_ == 1 ? "" : "s"), v.pos()));
  }
  return {};
}

}  // namespace tervik::json
