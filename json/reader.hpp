#pragma once
// The JSON parser every reader of the system uses: RFC 8259 text in, a JsonValue tree out.
//
// The parser keeps number kinds and repeated members for the record readers (json_decode.hpp) and stops at
// the first error with a fixed description and the line and column where reading stopped. Nesting is
// bounded for every caller, so hostile input cannot exhaust the stack.
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "json/value.hpp"

namespace tervik::json {

/// Deepest nesting of arrays and objects accepted (the outermost counts as 1); one level more fails with
/// "recursion limit exceeded".
inline constexpr std::size_t kJsonMaxDepth = 127;

/// Parses one complete JSON document: white space (space, tab, line feed, carriage return) may surround
/// the value, anything else after it is "trailing characters", an empty text is "EOF while parsing a value".
/// Strings must be valid UTF-8 after unescaping; a number beyond the double range is "number out of range".
/// Errors (caller action): every failure is a JsonError with a position; the caller refuses the document.
[[nodiscard]] std::expected<JsonValue, JsonError> parse_json(std::string_view text);

/// What a text that does not parse holds before its syntax error: the containers it broke off in, marked
/// partial, with every element and member read completely before the error (and the partial one it broke off
/// in). For readers whose first error in document order is the one reported, as a one-pass reader finds it.
struct JsonPrefix {
  JsonValue value;  // partial; null when the text broke off before or outside any container
  JsonError error;  // the syntax error
};
/// None when the text parses.
[[nodiscard]] std::optional<JsonPrefix> parse_json_prefix(std::string_view text);

}  // namespace tervik::json
