#include "common/base64.hpp"

#include <sodium.h>

namespace tervik {

std::string base64_encode(ByteSpan bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  // The encoded length counts libsodium's terminating NUL; the string drops it.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.pop_back();
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  // libsodium's strict decoder (no characters to ignore, no end pointer) already refuses a length that is not a
  // multiple of four, padding anywhere but the end, a wrong amount of padding and unused bits that are not zero.
  if (text.empty()) return Bytes{};
  if (text.size() < 4) return std::nullopt;  // shorter than one group; also keeps libsodium's output non-null
  // libsodium 1.0.18 reads each character as a signed char and its constant-time alphabet test maps bytes from
  // 0x80 up onto symbols, so "\xc3\xa9AA" would decode: refuse every non-ASCII byte before it looks.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  Bytes out(text.size() / 4 * 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace tervik
