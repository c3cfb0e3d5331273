#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace tervik {

/// Lower-case hexadecimal, two digits a byte.
[[nodiscard]] std::string to_hex(ByteSpan bytes);

/// Decodes hexadecimal digits of either case; nullopt for an odd length or any other character.
[[nodiscard]] std::optional<Bytes> from_hex(std::string_view text);

/// Decodes exactly out.size() bytes of hex into out; false (out unspecified) on any mismatch.
[[nodiscard]] bool from_hex_into(std::string_view text, MutableByteSpan out) noexcept;

/// True when text is non-empty and only lower-case hexadecimal digits.
[[nodiscard]] bool is_lower_hex(std::string_view text) noexcept;

}  // namespace tervik
