#pragma once
// The shared rule for identifier texts that travel to and from the control plane.
#include <cstddef>
#include <string_view>

namespace tervik::routing {

/// True when text is well-formed UTF-8 of min_bytes to max_bytes bytes and holds no C0 control character
/// (below U+0020), no DEL and no C1 control character (U+0080 to U+009F). The length is checked before any
/// character is decoded, so an over-long text costs nothing.
[[nodiscard]] bool is_identifier_text(std::string_view text, std::size_t min_bytes, std::size_t max_bytes) noexcept;

}  // namespace tervik::routing
