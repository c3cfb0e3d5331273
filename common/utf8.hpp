#pragma once
// UTF-8 checks and Unicode White_Space handling for settings texts.
#include <optional>
#include <string>
#include <string_view>

namespace tervik {

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

/// True for the code points of the Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t c) noexcept;

/// text without Unicode White_Space at both ends. text must be valid UTF-8.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

/// True when text (valid UTF-8) holds any Unicode White_Space character.
[[nodiscard]] bool contains_white_space(std::string_view text) noexcept;

/// text with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

/// The text in double quotes with backslash escapes for double quotes, backslashes and control
/// characters (\t, \r, \n, \0, otherwise \u{hex}); bytes that are not UTF-8 are written \xHH.
[[nodiscard]] std::string quote_text(std::string_view text);

}  // namespace tervik
