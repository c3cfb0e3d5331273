#include "ipc/debug_print.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/socket_address.hpp"
#include "common/utf8.hpp"
#include "json/float_text.hpp"
#include "json/value.hpp"

namespace tervik::ipc {

void debug_print(DebugFmt& f, bool v) {
  f.out().append(v ? "true" : "false");
}

void debug_print_unsigned(DebugFmt& f, std::uint64_t v) {
  fmt::format_to(std::back_inserter(f.out()), "{}", v);
}

void debug_print(DebugFmt& f, std::int64_t v) {
  fmt::format_to(std::back_inserter(f.out()), "{}", v);
}

void debug_print(DebugFmt& f, double v) {
  std::string& out = f.out();
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  json::append_shortest_float(out, v, -5, 15, json::ExponentSign::NegativeOnly);
}

void debug_print(DebugFmt& f, std::string_view text) {
  f.out() += quote_text(text);
}

void debug_print(DebugFmt& f, const SocketAddress& a) {
  f.out() += to_string(a);
}

void debug_print(DebugFmt& f, const json::JsonError& e) {
  f.out() += "Error(";
  debug_print(f, std::string_view(e.message));
  fmt::format_to(std::back_inserter(f.out()), ", line: {}, column: {})", e.line, e.column);
}

namespace {

// A tuple's values and a list's entries: one per indented line, each ending in a comma, in the alternate form;
// separated by ", " otherwise. A struct's fields close the same way.
void open_item(DebugFmt& f, bool& any) {
  if (f.alternate()) {
    f.push();
    f.newline_indent();
  } else if (any) {
    f.out() += ", ";
  }
  any = true;
}

void close_item(DebugFmt& f) {
  if (f.alternate()) {
    f.out().push_back(',');
    f.pop();
  }
}

}  // namespace

void DebugStruct::open_field(std::string_view name) {
  if (f_.alternate()) {
    if (!any_) f_.out() += " {";
    f_.push();
    f_.newline_indent();
  } else {
    f_.out() += any_ ? ", " : " { ";
  }
  any_ = true;
  f_.out().append(name);
  f_.out() += ": ";
}

void DebugStruct::close_field() {
  close_item(f_);
}

void DebugStruct::finish() {
  if (!any_) return;
  if (f_.alternate()) {
    f_.newline_indent();
    f_.out().push_back('}');
  } else {
    f_.out() += " }";
  }
}

void DebugTuple::open_value() {
  if (!any_) f_.out().push_back('(');
  open_item(f_, any_);
}

void DebugTuple::close_value() {
  close_item(f_);
}

void DebugTuple::finish() {
  if (!any_) return;
  if (f_.alternate()) f_.newline_indent();
  f_.out().push_back(')');
}

void DebugList::open_entry() {
  open_item(f_, any_);
}

void DebugList::close_entry() {
  close_item(f_);
}

void DebugList::finish() {
  if (any_ && f_.alternate()) f_.newline_indent();
  f_.out().push_back(']');
}

}  // namespace tervik::ipc
