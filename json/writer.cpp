#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/text_escape.hpp"
#include "json/float_text.hpp"
#include "json/value.hpp"

namespace tervik::json {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (const std::string_view escape = shared_escape(c); !escape.empty()) {
      out += escape;
    } else if (c == 0x08) {
      out += "\\b";
    } else if (c == 0x0C) {
      out += "\\f";
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

namespace {

// Lays out shortest digits d1..dn with decimal exponent e (value = d1.d2..dn x 10^e): positional for
// lo <= e <= hi, scientific otherwise.
void layout(std::string& out, bool negative, std::string_view digits, int e, int lo, int hi, ExponentSign sign) {
  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  if (e >= lo && e <= hi) {
    if (e < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(digits);
    } else if (e < n - 1) {
      out.append(digits.substr(0, static_cast<std::size_t>(e + 1)));
      out.push_back('.');
      out.append(digits.substr(static_cast<std::size_t>(e + 1)));
    } else {
      out.append(digits);
      out.append(static_cast<std::size_t>(e - n + 1), '0');
      out += ".0";
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out.push_back('e');
  if (e < 0) {
    out.push_back('-');
  } else if (sign == ExponentSign::Always) {
    out.push_back('+');
  }
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
  out.append(buf, r.ptr);
}

template <class F>
void append_shortest(std::string& out, F value, int lo, int hi, ExponentSign sign) {
  const bool negative = std::signbit(value);
  if (value == 0) {
    out += negative ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "d.ddde+xx".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, negative ? -value : value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t epos = sci.find('e');
  char digits[40];
  std::size_t n = 0;
  for (std::size_t i = 0; i < epos; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int e = 0;
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), e);
  layout(out, negative, std::string_view(digits, n), e, lo, hi, sign);
}

}  // namespace

void append_shortest_float(std::string& out, double value, int lo, int hi, ExponentSign sign) {
  append_shortest(out, value, lo, hi, sign);
}
void append_shortest_float(std::string& out, float value, int lo, int hi, ExponentSign sign) {
  append_shortest(out, value, lo, hi, sign);
}

void append_json_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_shortest_float(out, value, -5, 15, ExponentSign::Always);
}
void append_json_f32(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_shortest_float(out, value, -6, 12, ExponentSign::Always);
}

void JsonWriter::append_unsigned(std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::value_signed(std::int64_t v) {
  sep();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void write_json(JsonWriter& w, const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null:
      w.null();
      return;
    case JsonKind::Bool:
      w.value(v.as_bool());
      return;
    case JsonKind::Unsigned:
      w.value(v.as_unsigned());
      return;
    case JsonKind::Negative:
      w.value_signed(v.as_negative());
      return;
    case JsonKind::Float:
      w.value(v.as_float());
      return;
    case JsonKind::String:
      w.value(std::string_view(v.as_string()));
      return;
    case JsonKind::Array:
      w.begin_array();
      for (const auto& item : v.items()) write_json(w, item);
      w.end_array();
      return;
    case JsonKind::Object:
      w.begin_object();
      for (const auto& m : v.members()) {
        w.key(m.key);
        write_json(w, m.value);
      }
      w.end_object();
      return;
  }
}

}  // namespace tervik::json
