#pragma once
// Reading typed records out of a parsed JsonValue, with the reader's fixed error texts.
//
// A record decoder binds each member to its target and reads the value in one call:
//
//   JsonStatus read_json(const JsonValue& v, SafetyEvent& e) {
//     return RecordReader("struct SafetyEvent")
//         .required("timestamp_ms", e.timestamp_ms)
//         .optional("detail", e.detail)           // std::optional: absent or null gives none
//         .defaulted("transport", e.transport)    // absent keeps the target's value; null is refused
//         .read(v);
//   }
//
// The reader accepts the object form (members by name, any order; a repeated member is refused; unknown
// members are skipped or refused per record) and the array form (values in declared order; optional and
// defaulted members may be left off at the end). Members are read in document order and the first error
// ends reading, so type, duplicate and unknown-member errors come before a missing member is reported.
//
// An internally tagged record reads its tag first, then the chosen variant's members without the tag:
//
//   auto tag = read_tag(v, "mode", kModeNames, "internally tagged enum RoutePath");
//   if (!tag) return std::unexpected(tag.error());
//   if (tag->index == 1) {
//     return RecordReader("struct variant RoutePath::Relay", UnknownMembers::Refuse)
//         .required("relay_id", path.relay_id).ignore("mode").read(v, tag->array_offset);
//   }
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secure.hpp"
#include "json/value.hpp"

namespace tervik::json {

using JsonStatus = std::expected<void, JsonError>;

/// Where a reader takes its values from, for the few error texts that depend on it. Most texts are the same either
/// way; these differ:
///   - an array form with an element past the record's last member, or a pair (read_tuple2) with a third
///     element: Text "trailing characters"; Buffered "invalid length <n>, expected <k> elements in sequence";
///   - a unit enumeration given as a number, boolean, null or array: Text "expected value"; Buffered
///     "invalid type: <kind>, expected string or map" (or a variant index, where indexes are allowed).
/// Text is for replies decoded as if in one pass over their text (the session plan); Buffered for members read
/// from values held aside first (the members of a tagged reply). The readers' defaults are Buffered.
enum class JsonSource : std::uint8_t { Buffered, Text };

// ---- Error texts -------------------------------------------------------------------------------------

/// "invalid type: <kind found>, expected <expected>"
[[nodiscard]] JsonError json_invalid_type(const JsonValue& found, std::string_view expected);
/// "invalid value: <kind found>, expected <expected>"
[[nodiscard]] JsonError json_invalid_value(const JsonValue& found, std::string_view expected);
/// "missing field `name`"
[[nodiscard]] JsonError json_missing_field(std::string_view name, JsonPos at);
/// A check that a partial container (parse_json_prefix) cannot answer: marked incomplete.
[[nodiscard]] JsonError json_incomplete(const JsonValue& v);
/// "duplicate field `name`"
[[nodiscard]] JsonError json_duplicate_field(std::string_view name, JsonPos at);
/// "unknown field `name`, expected one of `a`, `b`" ("expected `a`" for one, "there are no fields" for none)
[[nodiscard]] JsonError json_unknown_field(std::string_view name, std::span<const std::string_view> fields, JsonPos at);
/// "unknown variant `name`, expected one of `a`, `b`" ("expected `a`", "there are no variants")
[[nodiscard]] JsonError json_unknown_variant(std::string_view name, std::span<const std::string_view> variants,
                                             JsonPos at);
/// "invalid length <n>, expected <expected>"
[[nodiscard]] JsonError json_invalid_length(std::size_t n, std::string_view expected, JsonPos at);
/// An array of `count` elements where `expected` were wanted, as `source` words it ("trailing characters" at the
/// first extra element, or "invalid length <count>, expected <expected> elements in sequence").
[[nodiscard]] JsonError json_too_many_elements(std::size_t count, std::size_t expected, const JsonValue& first_extra,
                                               JsonSource source);
/// An error of its own wording at a value's position.
[[nodiscard]] JsonError json_custom(std::string message, const JsonValue& at);

// ---- Plain values ------------------------------------------------------------------------------------
// Integers accept only JSON integers in range ("invalid value: 70000, expected u16" when negative or too large,
// naming the number; "invalid type" for a fraction, an exponent or any other kind); floats accept any number;
// nothing accepts null.

[[nodiscard]] JsonStatus read_json(const JsonValue& v, bool& out);
[[nodiscard]] JsonStatus read_json(const JsonValue& v, std::uint8_t& out);
[[nodiscard]] JsonStatus read_json(const JsonValue& v, std::uint16_t& out);
[[nodiscard]] JsonStatus read_json(const JsonValue& v, std::uint32_t& out);
[[nodiscard]] JsonStatus read_json(const JsonValue& v, std::uint64_t& out);
[[nodiscard]] JsonStatus read_json(const JsonValue& v, double& out);
/// An integer (of any length) goes to the nearest float directly, rounded once from its digits; any other number
/// is read as a double and then rounded, so a value beyond the float range becomes an infinity.
[[nodiscard]] JsonStatus read_json(const JsonValue& v, float& out);
[[nodiscard]] JsonStatus read_json(const JsonValue& v, std::string& out);
[[nodiscard]] JsonStatus read_json(const JsonValue& v, SecretString& out);

/// A pair is an array of exactly two values ("invalid type: map, expected a tuple of size 2", "invalid length 3,
/// expected a tuple of size 2").
template <class A, class B>
[[nodiscard]] JsonStatus read_json(const JsonValue& v, std::pair<A, B>& out) {
  constexpr std::string_view kExpecting = "a tuple of size 2";
  if (v.kind() != JsonKind::Array) return std::unexpected(json_invalid_type(v, kExpecting));
  if (v.items().size() != 2) return std::unexpected(json_invalid_length(v.items().size(), kExpecting, v.pos()));
  if (auto r = read_json(v.items()[0], out.first); !r) return r;
  return read_json(v.items()[1], out.second);
}

/// A pair with the wording of its source: "invalid type: <kind>, expected a tuple of size 2", "invalid length 1,
/// expected a tuple of size 2"; a third element as JsonSource describes. (read_json of a pair words a third element
/// "invalid length 3, expected a tuple of size 2".)
template <class A, class B>
[[nodiscard]] JsonStatus read_tuple2(const JsonValue& v, std::pair<A, B>& out, JsonSource source) {
  constexpr std::string_view kExpecting = "a tuple of size 2";
  if (v.kind() != JsonKind::Array) return std::unexpected(json_invalid_type(v, kExpecting));
  const auto& items = v.items();
  if (items.size() < 2) return std::unexpected(json_invalid_length(items.size(), kExpecting, v.pos()));
  if (auto r = read_json(items[0], out.first); !r) return r;
  if (auto r = read_json(items[1], out.second); !r) return r;
  if (items.size() > 2) return std::unexpected(json_too_many_elements(items.size(), 2, items[2], source));
  return {};
}

/// Lists reserve at most 1 MiB worth of elements up front and grow as elements are read.
template <class T>
[[nodiscard]] JsonStatus read_json(const JsonValue& v, std::vector<T>& out) {
  if (v.kind() != JsonKind::Array) return std::unexpected(json_invalid_type(v, "a sequence"));
  out.clear();
  constexpr std::size_t kReserveCap = std::max<std::size_t>(1, (std::size_t{1} << 20) / sizeof(T));
  out.reserve(std::min(v.items().size(), kReserveCap));
  for (const auto& item : v.items()) {
    T element{};
    if (auto r = read_json(item, element); !r) return r;
    out.push_back(std::move(element));
  }
  return {};
}

/// Null gives none; anything else is read as T.
template <class T>
[[nodiscard]] JsonStatus read_json(const JsonValue& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read_json(v, value); !r) return r;
  out = std::move(value);
  return {};
}

/// A JSON object as an ordered map: keys as given (after unescaping); a repeated key keeps the later value.
template <class T>
[[nodiscard]] JsonStatus read_json(const JsonValue& v, std::map<std::string, T>& out) {
  if (v.kind() != JsonKind::Object) return std::unexpected(json_invalid_type(v, "a map"));
  out.clear();
  for (const auto& m : v.members()) {
    T element{};
    if (auto r = read_json(m.value, element); !r) return r;
    out.insert_or_assign(m.key, std::move(element));
  }
  return {};
}

/// A JSON object whose member names are u32 numbers in decimal, as an ordered map; a repeated number keeps the later
/// value. A name that begins with neither a digit nor "-" is "invalid value: expected key to be a number in quotes";
/// a number outside 0 ..= 4294967295 is "invalid value: <n>, expected u32"; a fraction or exponent is "invalid type:
/// floating point, expected u32"; any other malformed number is "invalid number".
template <class T>
[[nodiscard]] JsonStatus read_json(const JsonValue& v, std::map<std::uint32_t, T>& out);
/// The map key rule above for one member name.
[[nodiscard]] std::expected<std::uint32_t, JsonError> read_u32_key(const JsonMember& m);

/// Parses text and reads it as T (trailing text refused).
template <class T>
[[nodiscard]] std::expected<T, JsonError> decode_json(std::string_view text);

/// The same, reporting the first error in document order as a one-pass reader meets it: when the text does not
/// parse, an error among the values read before its syntax error (a duplicate, unknown or ill-typed member)
/// comes first; otherwise the syntax error.
template <class T>
[[nodiscard]] std::expected<T, JsonError> decode_json_first_error(std::string_view text);

// ---- Enumerations ------------------------------------------------------------------------------------

struct EnumVariant {
  std::string_view name;
  bool has_data = false;
};

struct EnumChoice {
  std::size_t index = 0;
  const JsonValue* data = nullptr;  // the variant's data; nullptr for a variant without data
};

/// An externally tagged enumeration: "name" selects a variant without data; {"name": data} selects a variant
/// with data, and {"name": null} or {"name": {}} a variant without. Names compare exactly.
/// Errors: unknown variant; "invalid type: unit variant, expected newtype variant" for a variant with data
/// given as a string; "invalid value: map, expected map with a single key"; "invalid type: <kind>, expected
/// string or map"; "invalid type: <kind>, expected unit variant" for data given to a variant without.
[[nodiscard]] std::expected<EnumChoice, JsonError> read_enum(const JsonValue& v, std::span<const EnumVariant> variants);

/// An enumeration of variants without data (the forms of read_enum). With `allow_index` a JSON integer also
/// selects a variant by its 0-based index (buffered values of tagged records accept this).
[[nodiscard]] std::expected<std::size_t, JsonError> read_unit_enum(const JsonValue& v,
                                                                   std::span<const std::string_view> names,
                                                                   bool allow_index = false);

/// An enumeration of variants without data, with the wording of `source`: a string names the variant, an object
/// with a single member {"name": null} too (Text refuses any other value there: "invalid type: <kind>, expected
/// unit"); another kind of value is "expected value" (Text) or as read_unit_enum (Buffered).
[[nodiscard]] std::expected<std::size_t, JsonError> read_unit_enum(const JsonValue& v,
                                                                   std::span<const std::string_view> names,
                                                                   JsonSource source);

/// Internally tagged records: an object whose member `tag_key` (anywhere among the members) names the variant,
/// or an array whose first element is the name. Errors: "missing field `tag`", "duplicate field `tag`",
/// unknown variant, "invalid type: <kind>, expected variant identifier" for a tag that is not a string, and
/// "invalid type: <kind>, expected <expecting>" for a value that is neither object nor array. With
/// `allow_index` the tag may also be a variant's 0-based index ("invalid value: integer, expected variant index
/// 0 <= i < <n>" beyond the last).
struct TaggedRecord {
  std::size_t index = 0;         // variant chosen
  std::size_t array_offset = 0;  // 1 for the array form: the variant's members follow the tag
};
[[nodiscard]] std::expected<TaggedRecord, JsonError> read_tag(const JsonValue& v, std::string_view tag_key,
                                                              std::span<const std::string_view> names,
                                                              std::string_view expecting, bool allow_index = false);

// ---- Records -----------------------------------------------------------------------------------------

enum class UnknownMembers : std::uint8_t { Skip, Refuse };

/// Members one RecordReader binds at most; a described record with more fails to compile.
inline constexpr std::size_t kRecordMaxMembers = 32;

class RecordReader {
 public:
  /// `expecting` names the record in errors, e.g. "struct SafetyEvent" gives "invalid type: string, expected
  /// struct SafetyEvent" and "invalid length 1, expected struct SafetyEvent with 7 elements".
  /// `source` words an array form longer than the record (JsonSource).
  explicit RecordReader(std::string_view expecting, UnknownMembers unknown = UnknownMembers::Skip,
                        JsonSource source = JsonSource::Buffered)
      : expecting_(expecting), unknown_(unknown), source_(source) {}

  /// Missing: "missing field `name`"; null: refused by T's reader.
  template <class T>
  RecordReader& required(std::string_view name, T& target) {
    return bind(name, Presence::Required, &target, &thunk<T>);
  }
  /// Same, with a reader of its own (for example a socket address or a connection id).
  template <class T>
  RecordReader& required(std::string_view name, T& target, JsonStatus (*reader)(const JsonValue&, T&)) {
    return bind(name, Presence::Required, &target, &custom_thunk<T>, reinterpret_cast<GenericFn>(reader));
  }
  /// Missing or null: none.
  template <class T>
  RecordReader& optional(std::string_view name, std::optional<T>& target) {
    return bind(name, Presence::Optional, &target, &optional_thunk<T>);
  }
  template <class T>
  RecordReader& optional(std::string_view name, std::optional<T>& target, JsonStatus (*reader)(const JsonValue&, T&)) {
    return bind(name, Presence::Optional, &target, &optional_custom_thunk<T>, reinterpret_cast<GenericFn>(reader));
  }
  /// Missing: the target keeps the value it holds (its default); null: refused by T's reader.
  template <class T>
  RecordReader& defaulted(std::string_view name, T& target) {
    return bind(name, Presence::Defaulted, &target, &thunk<T>);
  }
  template <class T>
  RecordReader& defaulted(std::string_view name, T& target, JsonStatus (*reader)(const JsonValue&, T&)) {
    return bind(name, Presence::Defaulted, &target, &custom_thunk<T>, reinterpret_cast<GenericFn>(reader));
  }
  /// The member bound last may be left out of the object form but not off the end of the array form (an
  /// optional member whose array position is required).
  RecordReader& required_in_array() {
    if (count_ > 0) bindings_[count_ - 1].required_in_array = true;
    return *this;
  }
  /// A member that is skipped even when unknown members are refused (the tag of a tagged record).
  RecordReader& ignore(std::string_view key) {
    ignored_ = key;
    return *this;
  }

  /// Reads the record from an object, or from an array starting at element `array_offset`.
  [[nodiscard]] JsonStatus read(const JsonValue& v, std::size_t array_offset = 0);

 private:
  enum class Presence : std::uint8_t { Required, Optional, Defaulted };
  using GenericFn = void (*)();
  using Thunk = JsonStatus (*)(const JsonValue&, void*, GenericFn);
  struct Binding {
    std::string_view name;
    Presence presence;
    void* target;
    Thunk thunk;
    GenericFn fn;
    bool required_in_array = false;
  };
  static constexpr std::size_t kMaxMembers = kRecordMaxMembers;

  RecordReader& bind(std::string_view name, Presence p, void* target, Thunk t, GenericFn fn = nullptr) {
    if (count_ == kMaxMembers) std::abort();  // a record with more members needs a larger table here
    bindings_[count_++] = Binding{name, p, target, t, fn, false};
    return *this;
  }

  template <class T>
  static JsonStatus thunk(const JsonValue& v, void* target, GenericFn) {
    return read_json(v, *static_cast<T*>(target));
  }
  template <class T>
  static JsonStatus custom_thunk(const JsonValue& v, void* target, GenericFn fn) {
    return reinterpret_cast<JsonStatus (*)(const JsonValue&, T&)>(fn)(v, *static_cast<T*>(target));
  }
  template <class T>
  static JsonStatus optional_thunk(const JsonValue& v, void* target, GenericFn) {
    return read_json(v, *static_cast<std::optional<T>*>(target));
  }
  template <class T>
  static JsonStatus optional_custom_thunk(const JsonValue& v, void* target, GenericFn fn) {
    auto& opt = *static_cast<std::optional<T>*>(target);
    if (v.is_null()) {
      opt.reset();
      return {};
    }
    T value{};
    if (auto r = reinterpret_cast<JsonStatus (*)(const JsonValue&, T&)>(fn)(v, value); !r) return r;
    opt = std::move(value);
    return {};
  }

  JsonStatus read_object(const JsonValue& v);
  JsonStatus read_array(const JsonValue& v, std::size_t offset);
  std::string with_elements() const;

  std::string_view expecting_;
  UnknownMembers unknown_;
  JsonSource source_;
  std::string_view ignored_;
  std::array<Binding, kMaxMembers> bindings_{};
  std::size_t count_ = 0;
};

}  // namespace tervik::json

#include "json/reader.hpp"

template <class T>
tervik::json::JsonStatus tervik::json::read_json(const JsonValue& v, std::map<std::uint32_t, T>& out) {
  if (v.kind() != JsonKind::Object) return std::unexpected(json_invalid_type(v, "a map"));
  out.clear();
  for (const auto& m : v.members()) {
    const auto key = read_u32_key(m);
    if (!key) return std::unexpected(key.error());
    T element{};
    if (auto r = read_json(m.value, element); !r) return r;
    out.insert_or_assign(*key, std::move(element));
  }
  return {};
}

template <class T>
std::expected<T, tervik::json::JsonError> tervik::json::decode_json(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  T value{};
  if (auto r = read_json(*doc, value); !r) return std::unexpected(std::move(r.error()));
  return value;
}

template <class T>
std::expected<T, tervik::json::JsonError> tervik::json::decode_json_first_error(std::string_view text) {
  auto prefix = parse_json_prefix(text);
  if (!prefix) return decode_json<T>(text);
  if (prefix->value.partial()) {
    T ignored{};
    if (auto r = read_json(prefix->value, ignored); !r && !r.error().incomplete) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return std::unexpected(std::move(prefix->error));
}
