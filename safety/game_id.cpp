#include "safety/game_id.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>

#include "common/utf8.hpp"

namespace tervik::safety {

std::string unicode_lower(std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : to_utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status)) return valid;
  // Lower-casing can grow a text (U+0130 takes three bytes where it had two); ask for the size first.
  std::string out(valid.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                           static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return valid;
}

std::string lookup_game_id(std::string_view text, std::span<const catalog::GameProfile> profiles) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : to_utf8_lossy(text);
  return catalog::compiled_game_id(unicode_lower(trim_white_space(valid)), profiles);
}

std::string lookup_game_id(std::string_view text) {
  return lookup_game_id(text, catalog::compiled_game_profiles());
}

std::string truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Step back over continuation bytes so the cut never splits a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace tervik::safety
