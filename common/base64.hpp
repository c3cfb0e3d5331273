#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace tervik {

/// Standard alphabet with '=' padding.
[[nodiscard]] std::string base64_encode(ByteSpan bytes);

/// Strict canonical decoding: standard alphabet, length a multiple of four, padding only at the end,
/// unused bits of the last symbol zero, no white space. nullopt otherwise.
[[nodiscard]] std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace tervik
