#pragma once
// Records described once. A record lists its members a single time, next to its type:
//
//   struct LatencySummary { std::uint64_t count = 0; double p50_us = 0.0; ... };
//   BOOST_DESCRIBE_STRUCT(LatencySummary, (), (count, p50_us, ...))
//
// and says, in the one source file that reads and writes it, only what differs from the default rules:
//
//   template <> struct JsonRecord<LatencySummary> : JsonRecordDefaults {
//     static constexpr std::string_view expecting = "struct LatencySummary";
//     static constexpr MemberRule rule(std::string_view member) {
//       return member == "p99_us" ? MemberRule{.defaulted = true} : MemberRule{};
//     }
//   };
//   TERVIK_JSON_RECORD(LatencySummary)  // read_json and write_json through read_record and write_record
//
// The generic reader binds the members in declaration order to the one RecordReader, so every error text
// (line and column included) is the one a hand-written reader gives. Default rules: a std::optional member is
// optional (missing or null: none) and written as null when absent; any other member is required; a float
// member is written in the 32-bit float form (write_json(JsonWriter&, float)); unknown members are skipped.
// This header is for the source files that define readers and writers; record headers include only
// <boost/describe/class.hpp> for BOOST_DESCRIBE_STRUCT.
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstddef>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/decode.hpp"
#include "json/writer.hpp"

namespace tervik::json {

/// How an absent std::optional member is written.
enum class WhenAbsent : std::uint8_t { Null, Omit };

/// What a member does differently from the default rules.
struct MemberRule {
  /// Missing keeps the target's value (its default); null is refused by the member's reader. Not for
  /// std::optional members, which are always optional.
  bool defaulted = false;
  /// std::optional members: how an absent value is written; std::vector and std::map members: Omit leaves an empty
  /// one out.
  WhenAbsent when_absent = WhenAbsent::Null;
  std::string_view rename{};  // the JSON name when it is not the member's name
  /// std::optional members: optional in the object form, but the array form must reach them.
  bool required_in_array = false;
};

/// A member with a wire form of its own: `read` as for RecordReader::required, `write` writes the value (none:
/// the member's write_json).
template <auto Pointer, class Read, class Write>
struct MemberCodec {
  static constexpr auto pointer = Pointer;
  Read read;
  Write write;
};
template <auto Pointer, class Read, class Write = std::nullptr_t>
constexpr MemberCodec<Pointer, Read, Write> member_codec(Read read, Write write = nullptr) {
  return {read, write};
}

/// The rules every record starts from; a record's JsonRecord derives from it (or from JsonStrictRecordDefaults)
/// and sets `expecting`.
struct JsonRecordDefaults {
  static constexpr UnknownMembers unknown = UnknownMembers::Skip;
  static constexpr JsonSource source = JsonSource::Buffered;
  static constexpr MemberRule rule(std::string_view) { return {}; }
  static constexpr std::tuple<> codecs{};
};

/// The same rules for a record that refuses unknown members.
struct JsonStrictRecordDefaults : JsonRecordDefaults {
  static constexpr UnknownMembers unknown = UnknownMembers::Refuse;
};

/// The same rules for a record that is only ever written: no reader names it in an error, so it has no
/// `expecting` text, and read_record refuses it at compile time.
struct JsonWriteOnlyRecordDefaults : JsonRecordDefaults {
  static constexpr std::string_view expecting{};
};

/// Specialised once per record: `expecting` names the record in errors ("struct LatencySummary").
template <class T>
struct JsonRecord;

template <class T>
concept JsonDescribedRecord = boost::describe::has_describe_members<T>::value && requires {
  std::string_view(JsonRecord<T>::expecting);
};

namespace describe_detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T, class A>
inline constexpr bool is_vector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool is_map = false;
template <class K, class T, class C, class A>
inline constexpr bool is_map<std::map<K, T, C, A>> = true;

template <auto A, auto B>
constexpr bool same_member() {
  if constexpr (std::is_same_v<decltype(A), decltype(B)>) {
    return A == B;
  } else {
    return false;
  }
}

/// Index of the codec for member pointer P in a tuple of MemberCodec, or the tuple's size when there is none.
template <auto P, class Tuple, std::size_t I = 0>
constexpr std::size_t codec_index() {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return I;
  } else if constexpr (same_member<std::tuple_element_t<I, Tuple>::pointer, P>()) {
    return I;
  } else {
    return codec_index<P, Tuple, I + 1>();
  }
}

template <class Tuple, std::size_t I>
constexpr bool has_writer() {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    return !std::is_null_pointer_v<decltype(std::tuple_element_t<I, Tuple>::write)>;
  } else {
    return false;
  }
}

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class R, class D>
constexpr std::string_view json_name() {
  constexpr MemberRule rule = R::rule(D::name);
  return rule.rename.empty() ? std::string_view(D::name) : rule.rename;
}

}  // namespace describe_detail

/// Reads a described record under the rules R (a JsonRecordDefaults-derived set, as JsonRecord<T> is): for a record
/// that one reply reads under other rules than the rest of the system, without a second JsonRecord<T>.
template <class R, class T>
requires boost::describe::has_describe_members<T>::value [[nodiscard]] JsonStatus read_record_as(
    const JsonValue& v, T& out, std::size_t array_offset = 0) {
  using Members = describe_detail::Members<T>;
  using Codecs = std::remove_cvref_t<decltype(R::codecs)>;
  static_assert(boost::mp11::mp_size<Members>::value <= kRecordMaxMembers,
                "a record reader holds at most kRecordMaxMembers members");
  static_assert(!R::expecting.empty(), "a record that is read names itself in errors");
  RecordReader reader(R::expecting, R::unknown, R::source);
  boost::mp11::mp_for_each<Members>([&](auto d) {
    using D = decltype(d);
    constexpr MemberRule rule = R::rule(D::name);
    constexpr std::string_view key = describe_detail::json_name<R, D>();
    auto& target = out.*D::pointer;
    using M = std::remove_cvref_t<decltype(target)>;
    constexpr std::size_t codec = describe_detail::codec_index<D::pointer, Codecs>();
    if constexpr (describe_detail::is_optional<M>) {
      static_assert(!rule.defaulted, "an optional member is optional already");
      if constexpr (codec < std::tuple_size_v<Codecs>) {
        reader.optional(key, target, std::get<codec>(R::codecs).read);
      } else {
        reader.optional(key, target);
      }
      if constexpr (rule.required_in_array) reader.required_in_array();
    } else if constexpr (codec < std::tuple_size_v<Codecs>) {
      if constexpr (rule.defaulted) {
        reader.defaulted(key, target, std::get<codec>(R::codecs).read);
      } else {
        reader.required(key, target, std::get<codec>(R::codecs).read);
      }
    } else if constexpr (rule.defaulted) {
      reader.defaulted(key, target);
    } else {
      reader.required(key, target);
    }
  });
  return reader.read(v, array_offset);
}

/// Reads a described record: object or array form, with the fixed error texts of RecordReader.
template <JsonDescribedRecord T>
[[nodiscard]] JsonStatus read_record(const JsonValue& v, T& out, std::size_t array_offset = 0) {
  return read_record_as<JsonRecord<T>>(v, out, array_offset);
}

/// Writes a described record's members, in declaration order, into an object the caller has opened.
template <JsonDescribedRecord T>
void write_record_members(JsonWriter& w, const T& v) {
  using R = JsonRecord<T>;
  using Codecs = std::remove_cvref_t<decltype(R::codecs)>;
  boost::mp11::mp_for_each<describe_detail::Members<T>>([&](auto d) {
    using D = decltype(d);
    constexpr MemberRule rule = R::rule(D::name);
    const auto& member = v.*D::pointer;
    using M = std::remove_cvref_t<decltype(member)>;
    constexpr std::size_t codec = describe_detail::codec_index<D::pointer, Codecs>();
    if constexpr (describe_detail::is_optional<M>) {
      if (!member && rule.when_absent == WhenAbsent::Omit) return;
    } else if constexpr (describe_detail::is_vector<M> || describe_detail::is_map<M>) {
      if (member.empty() && rule.when_absent == WhenAbsent::Omit) return;
    }
    w.key(describe_detail::json_name<R, D>());
    if constexpr (describe_detail::has_writer<Codecs, codec>()) {
      if constexpr (describe_detail::is_optional<M>) {
        if (member) {
          std::get<codec>(R::codecs).write(w, *member);
        } else {
          w.null();
        }
      } else {
        std::get<codec>(R::codecs).write(w, member);
      }
    } else {
      write_json(w, member);
    }
  });
}

/// Writes a described record as an object, members in declaration order.
template <JsonDescribedRecord T>
void write_record(JsonWriter& w, const T& v) {
  w.begin_object();
  write_record_members(w, v);
  w.end_object();
}

}  // namespace tervik::json

/// Defines `read_json` of a described record as the generic reader: in the record's namespace, or in tervik::json
/// for a record of another folder, so that lookup by argument finds it.
#define TERVIK_JSON_READ_RECORD(T)                                                   \
  ::tervik::json::JsonStatus read_json(const ::tervik::json::JsonValue& v, T& out) { \
    return ::tervik::json::read_record(v, out);                                      \
  }
/// Defines `write_json` of a described record as the generic writer (a record that is only written).
#define TERVIK_JSON_WRITE_RECORD(T)                            \
  void write_json(::tervik::json::JsonWriter& w, const T& v) { \
    ::tervik::json::write_record(w, v);                        \
  }
/// Defines `read_json` and `write_json` of a described record as the generic reader and writer.
#define TERVIK_JSON_RECORD(T) \
  TERVIK_JSON_READ_RECORD(T)  \
  TERVIK_JSON_WRITE_RECORD(T)
