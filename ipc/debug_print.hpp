#pragma once
// Printed (diagnostic) forms of values for log fields and error chains, compact or spread out:
//
//   Name { a: 1, b: Some("x") }          Name {
//                                            a: 1,
//                                            b: Some(
//                                                "x",
//                                            ),
//                                        }
//
// A type prints itself with an overload `void debug_print(DebugFmt&, const T&)` found by argument-dependent
// lookup; records use DebugStruct, one-value choices DebugTuple. Secrets are printed with field_raw and a
// constant ("[REDACTED]"), never read.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervik {
struct SocketAddress;
}  // namespace tervik
namespace tervik::json {
struct JsonError;
}  // namespace tervik::json

namespace tervik::ipc {

class DebugFmt {
 public:
  DebugFmt(std::string& out, bool alternate) : out_(out), alternate_(alternate) {}
  [[nodiscard]] std::string& out() noexcept { return out_; }
  [[nodiscard]] bool alternate() const noexcept { return alternate_; }
  [[nodiscard]] int indent() const noexcept { return indent_; }
  void push() noexcept { indent_ += 4; }
  void pop() noexcept { indent_ -= 4; }
  void newline_indent() {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(indent_), ' ');
  }

 private:
  std::string& out_;
  bool alternate_;
  int indent_ = 0;
};

// Plain values.
void debug_print(DebugFmt& f, bool v);
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) void debug_print(DebugFmt& f, T v);
void debug_print(DebugFmt& f, std::int64_t v);
void debug_print(DebugFmt& f, double v);               // 1.0, 0.1, 1e16, 1e-5, NaN, inf
void debug_print(DebugFmt& f, std::string_view text);  // quoted, with escapes
inline void debug_print(DebugFmt& f, const std::string& text) {
  debug_print(f, std::string_view(text));
}
inline void debug_print(DebugFmt& f, const char* text) {
  debug_print(f, std::string_view(text));
}
void debug_print(DebugFmt& f, const SocketAddress& a);  // its text form, unquoted
void debug_print(DebugFmt& f, const json::JsonError& e);  // Error("...", line: L, column: C)
void debug_print_unsigned(DebugFmt& f, std::uint64_t v);

template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) void debug_print(DebugFmt& f, T v) {
  debug_print_unsigned(f, static_cast<std::uint64_t>(v));
}

/// Text that is already in printed form (a constant such as [REDACTED], a name).
struct DebugRaw {
  std::string_view text;
};
inline void debug_print(DebugFmt& f, DebugRaw r) {
  f.out().append(r.text);
}

class DebugStruct {
 public:
  DebugStruct(DebugFmt& f, std::string_view name) : f_(f) { f_.out().append(name); }
  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    open_field(name);
    debug_print(f_, value);
    close_field();
    return *this;
  }
  DebugStruct& field_raw(std::string_view name, std::string_view printed) { return field(name, DebugRaw{printed}); }
  void finish();

 private:
  void open_field(std::string_view name);
  void close_field();
  DebugFmt& f_;
  bool any_ = false;
};

/// Name(value), or a bare Name when nothing is added.
class DebugTuple {
 public:
  DebugTuple(DebugFmt& f, std::string_view name) : f_(f) { f_.out().append(name); }
  template <class T>
  DebugTuple& value(const T& v) {
    open_value();
    debug_print(f_, v);
    close_value();
    return *this;
  }
  void finish();

 private:
  void open_value();
  void close_value();
  DebugFmt& f_;
  bool any_ = false;
};

class DebugList {
 public:
  explicit DebugList(DebugFmt& f) : f_(f) { f_.out().push_back('['); }
  template <class T>
  DebugList& entry(const T& v) {
    open_entry();
    debug_print(f_, v);
    close_entry();
    return *this;
  }
  void finish();

 private:
  void open_entry();
  void close_entry();
  DebugFmt& f_;
  bool any_ = false;
};

template <class T>
void debug_print(DebugFmt& f, const std::optional<T>& v) {
  if (!v) {
    f.out().append("None");
    return;
  }
  DebugTuple(f, "Some").value(*v).finish();
}

template <class T>
void debug_print(DebugFmt& f, const std::vector<T>& list) {
  DebugList l(f);
  for (const auto& e : list) l.entry(e);
  l.finish();
}

/// The compact or spread-out printed form of any printable value.
template <class T>
[[nodiscard]] std::string debug_string(const T& v, bool alternate = false) {
  std::string out;
  DebugFmt f(out, alternate);
  debug_print(f, v);
  return out;
}

}  // namespace tervik::ipc
