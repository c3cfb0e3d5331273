#pragma once
// A parsed JSON document: a tree of values that keeps what our readers need and general libraries drop —
// the number's kind (unsigned, negative, floating point), every object member in document order (repeats
// included, so a record reader can refuse them), and the position of every value for error texts.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervik::json {

/// Line and column (both from 1) of the last byte of a value; line 0 means "no position".
struct JsonPos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const JsonPos&, const JsonPos&) = default;
};

/// One reading or writing error: a description and, when it has one, the position where reading stopped.
/// Descriptions name the JSON kind that was found, never a string's text, so no secret sent with the wrong type
/// travels back into a reply or a log; an integer out of its type's range is named by its value.
struct JsonError {
  std::string message;
  std::uint32_t line = 0;  // 0: the error has no position
  std::uint32_t column = 0;

  JsonError() = default;
  explicit JsonError(std::string msg, JsonPos at = {}) : message(std::move(msg)), line(at.line), column(at.column) {}

  /// Not an error of the value itself: a check that needs the end of a container the text broke off in (see
  /// parse_json_prefix). Whoever reads a prefix reports the syntax error instead.
  bool incomplete = false;

  [[nodiscard]] bool has_position() const noexcept { return line != 0; }
  /// The same description without a position: for errors found in values buffered from the text, whose
  /// positions no longer name a place the sender can look at.
  [[nodiscard]] JsonError without_position() const& { return JsonError(message); }
  [[nodiscard]] JsonError without_position() && { return JsonError(std::move(message)); }
  /// The description followed by " at line L column C" when there is a position.
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

/// Printed form: Error("description", line: L, column: C).
[[nodiscard]] std::string debug_string(const JsonError& e);

enum class JsonKind : std::uint8_t {
  Null,
  Bool,
  Unsigned,  // integer without fraction or exponent, 0 ..= 2^64-1
  Negative,  // integer without fraction or exponent, -2^63 ..= -1
  Float,     // anything else, including integers outside both ranges (see big_integer_text) and -0
  String,
  Array,
  Object,
};

/// What an error text calls a kind: "null", "boolean", "integer", "floating point", "string", "sequence", "map".
[[nodiscard]] std::string_view json_kind_name(JsonKind k) noexcept;

struct JsonMember;

class JsonValue {
 public:
  JsonValue() = default;

  static JsonValue null(JsonPos at = {}) { return JsonValue(JsonKind::Null, at); }
  static JsonValue boolean(bool b, JsonPos at = {}) {
    JsonValue v(JsonKind::Bool, at);
    v.num_.b = b;
    return v;
  }
  static JsonValue unsigned_int(std::uint64_t u, JsonPos at = {}) {
    JsonValue v(JsonKind::Unsigned, at);
    v.num_.u = u;
    return v;
  }
  static JsonValue negative_int(std::int64_t i, JsonPos at = {}) {
    JsonValue v(JsonKind::Negative, at);
    v.num_.i = i;
    return v;
  }
  static JsonValue floating(double f, JsonPos at = {}) {
    JsonValue v(JsonKind::Float, at);
    v.num_.f = f;
    return v;
  }
  /// An integer beyond both 64-bit ranges: its nearest double, and its decimal text (sign included) so a
  /// narrower float can be rounded once from the digits instead of twice through the double.
  static JsonValue big_integer(double nearest, std::string digits, JsonPos at = {}) {
    JsonValue v = floating(nearest, at);
    v.text_ = std::move(digits);
    return v;
  }
  static JsonValue string(std::string s, JsonPos at = {}) {
    JsonValue v(JsonKind::String, at);
    v.text_ = std::move(s);
    return v;
  }
  static JsonValue array(std::vector<JsonValue> items = {}, JsonPos at = {});
  static JsonValue object(std::vector<JsonMember> members = {}, JsonPos at = {});

  [[nodiscard]] JsonKind kind() const noexcept { return kind_; }
  [[nodiscard]] JsonPos pos() const noexcept { return pos_; }
  [[nodiscard]] bool is_null() const noexcept { return kind_ == JsonKind::Null; }
  [[nodiscard]] bool is_number() const noexcept {
    return kind_ == JsonKind::Unsigned || kind_ == JsonKind::Negative || kind_ == JsonKind::Float;
  }

  // Accessors: valid only for the matching kind.
  [[nodiscard]] bool as_bool() const noexcept { return num_.b; }
  [[nodiscard]] std::uint64_t as_unsigned() const noexcept { return num_.u; }
  [[nodiscard]] std::int64_t as_negative() const noexcept { return num_.i; }
  [[nodiscard]] double as_float() const noexcept { return num_.f; }
  /// The decimal text of a Float that was written as an integer beyond both 64-bit ranges, or as -0; empty
  /// otherwise.
  [[nodiscard]] std::string_view big_integer_text() const noexcept {
    return kind_ == JsonKind::Float ? std::string_view(text_) : std::string_view();
  }
  /// Any number kind as the nearest double.
  [[nodiscard]] double number_as_double() const noexcept;
  [[nodiscard]] const std::string& as_string() const noexcept { return text_; }
  [[nodiscard]] std::string& as_string() noexcept { return text_; }
  [[nodiscard]] const std::vector<JsonValue>& items() const noexcept { return items_; }
  [[nodiscard]] std::vector<JsonValue>& items() noexcept { return items_; }
  [[nodiscard]] const std::vector<JsonMember>& members() const noexcept { return members_; }
  [[nodiscard]] std::vector<JsonMember>& members() noexcept { return members_; }

  /// First member of that name in an object, or nullptr.
  [[nodiscard]] const JsonValue* find(std::string_view key) const noexcept;

  void set_pos(JsonPos at) noexcept { pos_ = at; }
  /// An array or object that the text broke off in (parse_json_prefix): it holds what came before the break.
  [[nodiscard]] bool partial() const noexcept { return partial_; }
  void mark_partial() noexcept { partial_ = true; }

 private:
  JsonValue(JsonKind k, JsonPos at) : kind_(k), pos_(at) {}

  JsonKind kind_ = JsonKind::Null;
  bool partial_ = false;
  JsonPos pos_;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
  } num_{.u = 0};
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
};

struct JsonMember {
  std::string key;
  JsonPos key_pos;  // last byte of the key's closing quote
  JsonValue value;
};

inline JsonValue JsonValue::array(std::vector<JsonValue> items, JsonPos at) {
  JsonValue v(JsonKind::Array, at);
  v.items_ = std::move(items);
  return v;
}
inline JsonValue JsonValue::object(std::vector<JsonMember> members, JsonPos at) {
  JsonValue v(JsonKind::Object, at);
  v.members_ = std::move(members);
  return v;
}

}  // namespace tervik::json
