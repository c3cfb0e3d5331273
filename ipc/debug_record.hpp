#pragma once
// The printed form of a described record: its name and every member in declaration order, through the member's
// own debug_print. For the source files that print records; record headers stay free of these templates.
#include <boost/mp11/algorithm.hpp>
#include <string_view>

#include "ipc/debug_print.hpp"
#include "json/describe.hpp"

namespace tervik {

/// The record's printed name: its `expecting` text without the leading "struct ".
template <JsonDescribedRecord T>
constexpr std::string_view record_print_name() {
  constexpr std::string_view expecting = JsonRecord<T>::expecting;
  constexpr std::string_view prefix = "struct ";
  return expecting.starts_with(prefix) ? expecting.substr(prefix.size()) : expecting;
}

/// Name { member: value, ... } with the member names of the type (not the JSON renames).
template <JsonDescribedRecord T>
void debug_print_record(DebugFmt& f, const T& v) {
  DebugStruct s(f, record_print_name<T>());
  boost::mp11::mp_for_each<describe_detail::Members<T>>([&](auto d) {
    using D = decltype(d);
    s.field(D::name, v.*D::pointer);
  });
  s.finish();
}

}  // namespace tervik
