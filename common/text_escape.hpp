#pragma once
// The backslash escapes that JSON strings and printed texts share; each form adds its own for the other
// control characters.
#include <string_view>

namespace tervik {

/// \" \\ \t \n \r for the double quote, the backslash, tab, line feed and carriage return; empty for any other
/// character.
[[nodiscard]] constexpr std::string_view shared_escape(char32_t c) noexcept {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    default:
      return {};
  }
}

}  // namespace tervik
