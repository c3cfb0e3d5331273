#pragma once
// The JSON parser every reader of the system uses: RFC 8259 text in, a JsonValue tree out.
//
// The parser keeps number kinds and repeated members for the record readers (json_decode.hpp) and stops at
// the first error with a fixed description and the line and column where reading stopped. Nesting is
// bounded for every caller, so hostile input cannot exhaust the stack.
#include <cstddef>
#include <expected>
#include <string_view>

#include "json/value.hpp"

namespace tervik {

/// Deepest nesting of arrays and objects accepted (the outermost counts as 1); one level more fails with
/// "recursion limit exceeded".
inline constexpr std::size_t kJsonMaxDepth = 127;

/// Parses one complete JSON document: white space (space, tab, line feed, carriage return) may surround
/// the value, anything else after it is "trailing characters", an empty text is "EOF while parsing a value".
/// Strings must be valid UTF-8 after unescaping; a number beyond the double range is "number out of range".
/// Errors (caller action): every failure is a JsonError with a position; the caller refuses the document.
[[nodiscard]] std::expected<JsonValue, JsonError> parse_json(std::string_view text);

}  // namespace tervik
