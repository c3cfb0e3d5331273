#pragma once
// The printed form of a described record: its name and every member in declaration order, through the member's
// own debug_print. A record whose members print differently (a secret, an id with a printed form of its own)
// says so once, next to its JSON rules:
//
//   template <> struct DebugRecord<StartGameSession> : DebugRecordDefaults {
//     static constexpr std::tuple printers{member_printer<&StartGameSession::session_psk>(debug_redacted)};
//   };
//
// For the source files that print records; record headers stay free of these templates.
#include <boost/mp11/algorithm.hpp>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "ipc/debug_print.hpp"
#include "json/describe.hpp"

namespace tervik::ipc {

/// The printed name of a record from its `expecting` text: without the leading "struct " or "struct variant "
/// and without the enclosing type of a variant ("struct variant IpcRequest::Ping" prints as "Ping").
constexpr std::string_view record_print_name(std::string_view expecting) {
  for (const std::string_view prefix : {std::string_view("struct variant "), std::string_view("struct ")}) {
    if (expecting.starts_with(prefix)) {
      expecting.remove_prefix(prefix.size());
      break;
    }
  }
  if (const auto scope = expecting.rfind("::"); scope != std::string_view::npos) expecting.remove_prefix(scope + 2);
  return expecting;
}

template <json::JsonDescribedRecord T>
constexpr std::string_view record_print_name() {
  return record_print_name(json::JsonRecord<T>::expecting);
}

/// A member printed its own way: `print(f, value)`. For a std::optional member `print` takes the value inside,
/// and the record prints None or Some(...) around it.
template <auto Pointer, class Print>
struct MemberPrinter {
  static constexpr auto pointer = Pointer;
  Print print;
};
template <auto Pointer, class Print>
constexpr MemberPrinter<Pointer, Print> member_printer(Print print) {
  return {print};
}

/// A secret prints as a constant and is never read.
inline constexpr auto debug_redacted = [](DebugFmt& f, const auto&) { f.out() += "[REDACTED]"; };

/// The rules every record's printed form starts from: each member through its own debug_print.
struct DebugRecordDefaults {
  static constexpr std::tuple<> printers{};
};

/// Specialised by a record with members that print their own way; `printers` is a tuple of MemberPrinter.
template <class T>
struct DebugRecord : DebugRecordDefaults {};

namespace describe_detail {

// A value handed to a member printer where the printed-form builders expect a printable value.
template <class Print, class V>
struct PrintedWith {
  const Print& print;
  const V& value;
};
template <class Print, class V>
void debug_print(DebugFmt& f, const PrintedWith<Print, V>& p) {
  p.print(f, p.value);
}

}  // namespace describe_detail

/// Name { member: value, ... } with the member names of the type (not the JSON renames).
template <json::JsonDescribedRecord T>
void debug_print_record(DebugFmt& f, const T& v) {
  using Printers = std::remove_cvref_t<decltype(DebugRecord<T>::printers)>;
  DebugStruct s(f, record_print_name<T>());
  boost::mp11::mp_for_each<json::describe_detail::Members<T>>([&](auto d) {
    using D = decltype(d);
    const auto& member = v.*D::pointer;
    using M = std::remove_cvref_t<decltype(member)>;
    constexpr std::size_t printer = json::describe_detail::codec_index<D::pointer, Printers>();
    if constexpr (printer == std::tuple_size_v<Printers>) {
      s.field(D::name, member);
    } else {
      const auto& print = std::get<printer>(DebugRecord<T>::printers).print;
      using Print = std::remove_cvref_t<decltype(print)>;
      if constexpr (json::describe_detail::is_optional<M>) {
        using Inner = typename M::value_type;
        using Printed = describe_detail::PrintedWith<Print, Inner>;
        s.field(D::name, member ? std::optional<Printed>(Printed{print, *member}) : std::nullopt);
      } else {
        s.field(D::name, describe_detail::PrintedWith<Print, M>{print, member});
      }
    }
  });
  s.finish();
}

}  // namespace tervik::ipc

/// Defines `debug_print` of a described record as the generic printer.
#define TERVIK_DEBUG_PRINT_RECORD(T)                         \
  void debug_print(::tervik::ipc::DebugFmt& f, const T& v) { \
    ::tervik::ipc::debug_print_record(f, v);                 \
  }
