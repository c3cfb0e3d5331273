#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tervik::json {

std::string JsonError::to_string() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string debug_string(const JsonError& e) {
  std::string out = "Error(\"";
  for (const char c : e.message) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += fmt::format("\", line: {}, column: {})", e.line, e.column);
  return out;
}

std::string_view json_kind_name(JsonKind k) noexcept {
  switch (k) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return "boolean";
    case JsonKind::Unsigned:
    case JsonKind::Negative:
      return "integer";
    case JsonKind::Float:
      return "floating point";
    case JsonKind::String:
      return "string";
    case JsonKind::Array:
      return "sequence";
    case JsonKind::Object:
      return "map";
  }
  return "value";
}

double JsonValue::number_as_double() const noexcept {
  switch (kind_) {
    case JsonKind::Unsigned:
      return static_cast<double>(num_.u);
    case JsonKind::Negative:
      return static_cast<double>(num_.i);
    case JsonKind::Float:
      return num_.f;
    default:
      return 0.0;
  }
}

const JsonValue* JsonValue::find(std::string_view key) const noexcept {
  for (const auto& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text, bool keep_prefix = false)
      : p_(text.data()), end_(text.data() + text.size()), line_start_(p_), keep_prefix_(keep_prefix) {}

  // The document, or what came before its syntax error.
  std::optional<JsonPrefix> prefix() {
    JsonValue v;
    if (value(v, 0)) {
      skip_ws();
      if (p_ == end_) return std::nullopt;
      return JsonPrefix{JsonValue(), JsonError("trailing characters", at(p_))};
    }
    if (!v.partial()) v = JsonValue();
    return JsonPrefix{std::move(v), std::move(error_)};
  }

  std::expected<JsonValue, JsonError> document() {
    JsonValue v;
    if (!value(v, 0)) return std::unexpected(std::move(error_));
    skip_ws();
    if (p_ != end_) return std::unexpected(JsonError("trailing characters", at(p_)));
    return v;
  }

 private:
  // Position of the byte at q (columns count bytes from 1).
  JsonPos at(const char* q) const noexcept { return {line_, static_cast<std::uint32_t>(q - line_start_ + 1)}; }
  // Position at the end of input: the last byte read on the current line.
  JsonPos at_eof() const noexcept { return {line_, static_cast<std::uint32_t>(end_ - line_start_)}; }

  bool fail(const char* msg, JsonPos where) {
    error_ = JsonError(msg, where);
    return false;
  }
  bool fail_here(const char* msg) { return p_ == end_ ? fail(msg, at_eof()) : fail(msg, at(p_)); }

  void skip_ws() noexcept {
    while (p_ != end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = p_;
      } else {
        break;
      }
    }
  }

  bool value(JsonValue& out, std::size_t depth) {
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a value", at_eof());
    switch (*p_) {
      case 'n':
        if (!literal("null")) return false;
        out = JsonValue::null(at(p_ - 1));
        return true;
      case 't':
        if (!literal("true")) return false;
        out = JsonValue::boolean(true, at(p_ - 1));
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = JsonValue::boolean(false, at(p_ - 1));
        return true;
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = JsonValue::string(std::move(s), at(p_ - 1));
        return true;
      }
      case '[':
        return array(out, depth + 1);
      case '{':
        return object(out, depth + 1);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
        return fail("expected value", at(p_));
    }
  }

  bool literal(std::string_view word) {
    for (const char c : word) {
      if (p_ == end_) return fail("EOF while parsing a value", at_eof());
      if (*p_ != c) return fail("expected ident", at(p_));
      ++p_;
    }
    return true;
  }

  // Elements and members are gathered on parser-wide stacks and moved into an exactly sized vector when
  // their container closes: one allocation per container instead of one per growth step.
  bool array(JsonValue& out, std::size_t depth) {
    if (depth > kJsonMaxDepth) return fail("recursion limit exceeded", at(p_));
    ++p_;  // '['
    const std::size_t base = values_.size();
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out = JsonValue::array({}, at(p_ - 1));
      return true;
    }
    for (;;) {
      JsonValue element;
      if (!value(element, depth)) {
        if (element.partial()) values_.push_back(std::move(element));
        return broke_off_array(out, base);
      }
      values_.push_back(std::move(element));
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing a list", at_eof()) || broke_off_array(out, base);
      if (*p_ == ']') {
        ++p_;
        std::vector<JsonValue> items;
        items.reserve(values_.size() - base);
        std::move(values_.begin() + static_cast<std::ptrdiff_t>(base), values_.end(), std::back_inserter(items));
        values_.resize(base);
        out = JsonValue::array(std::move(items), at(p_ - 1));
        return true;
      }
      if (*p_ != ',') return fail("expected `,` or `]`", at(p_)) || broke_off_array(out, base);
      ++p_;
      skip_ws();
      if (p_ != end_ && *p_ == ']') return fail("trailing comma", at(p_)) || broke_off_array(out, base);
    }
  }

  // A list the text broke off in: kept, marked partial, when the prefix is wanted. Always false.
  bool broke_off_array(JsonValue& out, std::size_t base) {
    if (!keep_prefix_) return false;
    std::vector<JsonValue> items;
    std::move(values_.begin() + static_cast<std::ptrdiff_t>(base), values_.end(), std::back_inserter(items));
    values_.resize(base);
    out = JsonValue::array(std::move(items), at(p_ == end_ ? end_ - 1 : p_));
    out.mark_partial();
    return false;
  }
  bool broke_off_object(JsonValue& out, std::size_t base) {
    if (!keep_prefix_) return false;
    std::vector<JsonMember> members;
    std::move(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(), std::back_inserter(members));
    members_.resize(base);
    out = JsonValue::object(std::move(members), at(p_ == end_ ? end_ - 1 : p_));
    out.mark_partial();
    return false;
  }

  bool object(JsonValue& out, std::size_t depth) {
    if (depth > kJsonMaxDepth) return fail("recursion limit exceeded", at(p_));
    ++p_;  // '{'
    const std::size_t base = members_.size();
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = JsonValue::object({}, at(p_ - 1));
      return true;
    }
    for (;;) {
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing an object", at_eof()) || broke_off_object(out, base);
      if (*p_ != '"') return fail("key must be a string", at(p_)) || broke_off_object(out, base);
      JsonMember m;
      if (!string(m.key)) return broke_off_object(out, base);
      m.key_pos = at(p_ - 1);
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing an object", at_eof()) || broke_off_object(out, base);
      if (*p_ != ':') return fail("expected `:`", at(p_)) || broke_off_object(out, base);
      ++p_;
      if (!value(m.value, depth)) {
        if (m.value.partial()) members_.push_back(std::move(m));
        return broke_off_object(out, base);
      }
      members_.push_back(std::move(m));
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing an object", at_eof()) || broke_off_object(out, base);
      if (*p_ == '}') {
        ++p_;
        std::vector<JsonMember> members;
        members.reserve(members_.size() - base);
        std::move(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(), std::back_inserter(members));
        members_.resize(base);
        out = JsonValue::object(std::move(members), at(p_ - 1));
        return true;
      }
      if (*p_ != ',') return fail("expected `,` or `}`", at(p_)) || broke_off_object(out, base);
      ++p_;
      skip_ws();
      if (p_ != end_ && *p_ == '}') return fail("trailing comma", at(p_)) || broke_off_object(out, base);
    }
  }

  static int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four digits after "\u"; p_ stands on the first digit.
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail("EOF while parsing a string", at_eof());
      const int d = hex_digit(*p_);
      if (d < 0) return fail("invalid escape", at(p_));
      out = (out << 4) | static_cast<std::uint32_t>(d);
      ++p_;
    }
    return true;
  }

  static void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length of the valid UTF-8 sequence starting at p_ (a byte >= 0x80), or 0 when it is not valid.
  std::size_t utf8_sequence() const noexcept {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    const unsigned char b0 = u[0];
    auto cont = [&](std::size_t i) { return i < left && (u[i] & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (b0 == 0xE0 && u[1] < 0xA0) return 0;   // overlong
      if (b0 == 0xED && u[1] >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (b0 == 0xF0 && u[1] < 0x90) return 0;   // overlong
      if (b0 == 0xF4 && u[1] >= 0x90) return 0;  // above U+10FFFF
      return 4;
    }
    return 0;
  }

  // p_ stands on the opening quote; leaves p_ after the closing quote.
  bool string(std::string& s) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      s.append(run, p_);
      if (p_ == end_) return fail("EOF while parsing a string", at_eof());
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", at(p_));
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence();
        if (n == 0) return fail("invalid unicode code point", at(p_));
        s.append(p_, n);
        p_ += n;
        continue;
      }
      // Backslash escape.
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a string", at_eof());
      const char e = *p_++;
      switch (e) {
        case '"':
          s.push_back('"');
          break;
        case '\\':
          s.push_back('\\');
          break;
        case '/':
          s.push_back('/');
          break;
        case 'b':
          s.push_back('\b');
          break;
        case 'f':
          s.push_back('\f');
          break;
        case 'n':
          s.push_back('\n');
          break;
        case 'r':
          s.push_back('\r');
          break;
        case 't':
          s.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point", at(p_ - 1));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
              if (p_ == end_) return fail("EOF while parsing a string", at_eof());
              return fail("unexpected end of hex escape", at(p_));
            }
            p_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", at(p_ - 1));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(s, cp);
          break;
        }
        default:
          return fail("invalid escape", at(p_ - 1));
      }
    }
  }

  static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

  bool number(JsonValue& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return fail("EOF while parsing a value", at_eof());
    if (!is_digit(*p_)) return fail("invalid number", at(p_));

    // Integer part, accumulated as u64 while it fits.
    std::uint64_t mag = 0;
    bool overflow = false;
    int int_digits = 0;          // significant digits of the integer part (leading zero excluded)
    int leading_frac_zeros = 0;  // zeros after the point before the first significant digit
    bool significant_seen = false;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return fail("invalid number", at(p_));
    } else {
      while (p_ != end_ && is_digit(*p_)) {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        if (!overflow) mag = mag * 10 + d;
        ++int_digits;
        ++p_;
      }
      significant_seen = true;
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a value", at_eof());
      if (!is_digit(*p_)) return fail("invalid number", at(p_));
      while (p_ != end_ && is_digit(*p_)) {
        if (!significant_seen) {
          if (*p_ == '0') {
            ++leading_frac_zeros;
          } else {
            significant_seen = true;
          }
        }
        ++p_;
      }
    }
    std::int64_t exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      bool exp_negative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
        exp_negative = *p_ == '-';
        ++p_;
      }
      if (p_ == end_) return fail("EOF while parsing a value", at_eof());
      if (!is_digit(*p_)) return fail("invalid number", at(p_));
      while (p_ != end_ && is_digit(*p_)) {
        if (exponent < 1'000'000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (exp_negative) exponent = -exponent;
    }
    const JsonPos pos = at(p_ - 1);

    if (!is_float && !overflow) {
      if (!negative) {
        out = JsonValue::unsigned_int(mag, pos);
        return true;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (mag == 0) {
        // No integer kind holds -0: a float, which keeps its integer text for the integer readers' message.
        out = JsonValue::big_integer(-0.0, "-0", pos);
        return true;
      }
      if (mag <= kMinMagnitude) {
        out = JsonValue::negative_int(
            mag == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag), pos);
        return true;
      }
    }
    double d = 0.0;
    const auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Decimal exponent of the first significant digit decides between overflow and underflow.
      if (!significant_seen) {
        d = 0.0;
      } else {
        const std::int64_t e10 = (int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1)) + exponent;
        if (e10 > 0) return fail("number out of range", pos);
        d = 0.0;
      }
      if (negative) d = -d;
    } else if (r.ec != std::errc{} || r.ptr != p_) {
      return fail("invalid number", pos);
    }
    if (!is_float) {
      out = JsonValue::big_integer(d, std::string(start, p_), pos);
      return true;
    }
    out = JsonValue::floating(d, pos);
    return true;
  }

  const char* p_;
  const char* end_;
  const char* line_start_;
  std::uint32_t line_ = 1;
  JsonError error_;
  std::vector<JsonValue> values_;
  std::vector<JsonMember> members_;
  const bool keep_prefix_;  // a container the text breaks off in is kept, marked partial
};

}  // namespace

std::expected<JsonValue, JsonError> parse_json(std::string_view text) {
  return Parser(text).document();
}

std::optional<JsonPrefix> parse_json_prefix(std::string_view text) {
  return Parser(text, true).prefix();
}

}  // namespace tervik::json
