#include "routing/identifier_text.hpp"

#include <cstdint>

#include "common/utf8.hpp"

namespace tervik::routing {

bool is_identifier_text(std::string_view text, std::size_t min_bytes, std::size_t max_bytes) noexcept {
  if (text.size() < min_bytes || text.size() > max_bytes) return false;
  if (!is_valid_utf8(text)) return false;
  // In well-formed UTF-8 the controls are single bytes below 0x20 and 0x7F, and the C1 range U+0080..U+009F is
  // exactly the pairs C2 80 to C2 9F.
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (p[i] < 0x20 || p[i] == 0x7F) return false;
    if (p[i] == 0xC2 && p[i + 1] <= 0x9F) return false;  // valid UTF-8: a continuation byte follows C2
  }
  return true;
}

}  // namespace tervik::routing
