#pragma once
// Compact JSON writing into one growable buffer, with the value forms of the wire: keys and members in the
// order the caller writes them, no white space, the fixed string escapes, and two float rules (64-bit values
// on the pipe, 32-bit values in the canonical routing table).
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervik::json {

/// Appends a JSON string literal: \" and \\, \b \t \n \f \r, \u00xx (lower-case) for other bytes below 0x20;
/// everything else ("/", 0x7F, UTF-8) is copied unchanged.
void append_json_string(std::string& out, std::string_view text);

/// 64-bit float form: null when not finite; otherwise the shortest round-trip digits, positional with at least
/// one fraction digit when the decimal exponent lies in -5..=15 (12.0, 0.00001, -0.0), else d[.ddd]e±x (1e+16).
void append_json_f64(std::string& out, double value);

/// 32-bit float form: the shortest digits that read back as the same float, positional for exponents
/// -6..=12 (0.000001, 1000000000000.0), else d[.ddd]e±x (1e-7, 2e+13, 3.4028235e+38); null when not finite.
void append_json_f32(std::string& out, float value);

[[nodiscard]] inline std::string json_f64(double v) {
  std::string s;
  append_json_f64(s, v);
  return s;
}
[[nodiscard]] inline std::string json_f32(float v) {
  std::string s;
  append_json_f32(s, v);
  return s;
}

/// Streaming writer. Commas are placed automatically: call key() before each member's value.
class JsonWriter {
 public:
  explicit JsonWriter(std::size_t reserve = 128) { out_.reserve(reserve); }

  void begin_object() {
    sep();
    out_.push_back('{');
    need_comma_ = false;
  }
  void end_object() {
    out_.push_back('}');
    need_comma_ = true;
  }
  void begin_array() {
    sep();
    out_.push_back('[');
    need_comma_ = false;
  }
  void end_array() {
    out_.push_back(']');
    need_comma_ = true;
  }
  void key(std::string_view k) {
    sep();
    append_json_string(out_, k);
    out_.push_back(':');
    need_comma_ = false;
  }

  void null() { raw("null"); }
  void value(bool b) { raw(b ? "true" : "false"); }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) void value(T v) {
    sep();
    append_unsigned(static_cast<std::uint64_t>(v));
    need_comma_ = true;
  }
  void value(double v) {
    sep();
    append_json_f64(out_, v);
    need_comma_ = true;
  }
  void value_f32(float v) {
    sep();
    append_json_f32(out_, v);
    need_comma_ = true;
  }
  void value(std::string_view s) {
    sep();
    append_json_string(out_, s);
    need_comma_ = true;
  }
  void value(const char* s) { value(std::string_view(s)); }
  void value_signed(std::int64_t v);
  void value(const std::string& s) { value(std::string_view(s)); }
  /// Writes already-encoded JSON text as one value.
  void raw(std::string_view json) {
    sep();
    out_.append(json);
    need_comma_ = true;
  }

  [[nodiscard]] const std::string& str() const noexcept { return out_; }
  [[nodiscard]] std::string take() noexcept { return std::move(out_); }

 private:
  void sep() {
    if (need_comma_) out_.push_back(',');
  }
  void append_unsigned(std::uint64_t v);

  std::string out_;
  bool need_comma_ = false;
};

class JsonValue;
/// Writes a parsed value back: members in document order (repeats included), floats in the 64-bit form.
void write_json(JsonWriter& w, const JsonValue& v);

// write_json overloads for plain values; records add their own next to their type.
inline void write_json(JsonWriter& w, bool v) {
  w.value(v);
}
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) void write_json(JsonWriter& w, T v) {
  w.value(v);
}
inline void write_json(JsonWriter& w, double v) {
  w.value(v);
}
/// A float member is written in the 32-bit form: the shortest digits that read back as the same float.
inline void write_json(JsonWriter& w, float v) {
  w.value_f32(v);
}
inline void write_json(JsonWriter& w, std::string_view v) {
  w.value(v);
}
inline void write_json(JsonWriter& w, const std::string& v) {
  w.value(std::string_view(v));
}

template <class T, std::size_t N>
void write_json(JsonWriter& w, const std::array<T, N>& list) {
  w.begin_array();
  for (const auto& e : list) write_json(w, e);
  w.end_array();
}

template <class T>
void write_json(JsonWriter& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& e : list) write_json(w, e);
  w.end_array();
}

/// A map as an object in key order: text keys as they are, unsigned keys in decimal.
template <class K, class T>
void write_json(JsonWriter& w, const std::map<K, T>& map) {
  w.begin_object();
  for (const auto& [key, value] : map) {
    if constexpr (std::unsigned_integral<K>) {
      w.key(std::to_string(key));
    } else {
      w.key(key);
    }
    write_json(w, value);
  }
  w.end_object();
}

/// An absent optional is written as null (the "null" writer rule).
template <class T>
void write_json(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    write_json(w, *v);
  } else {
    w.null();
  }
}

/// Member helpers for the writer rules: always, null when absent, omitted when absent.
template <class T>
void write_member(JsonWriter& w, std::string_view key, const T& v) {
  w.key(key);
  write_json(w, v);
}
template <class T>
void write_member_if(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  if (v) write_member(w, key, *v);
}
template <class T>
void write_member_if_any(JsonWriter& w, std::string_view key, const std::vector<T>& v) {
  if (!v.empty()) write_member(w, key, v);
}

/// The whole document text of a value that has a write_json overload.
template <class T>
[[nodiscard]] std::string to_json(const T& v, std::size_t reserve = 128) {
  JsonWriter w(reserve);
  write_json(w, v);
  return w.take();
}

}  // namespace tervik::json
