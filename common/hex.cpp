#include "common/hex.hpp"

#include <sodium.h>

namespace tervik {

std::string to_hex(ByteSpan bytes) {
  // libsodium writes a terminating NUL after the digits; the string drops it.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

bool from_hex_into(std::string_view text, MutableByteSpan out) noexcept {
  if (text.size() != out.size() * 2) return false;
  if (out.empty()) return true;  // libsodium wants a non-null output even for nothing
  // No characters to ignore and no end pointer: any character that is not a digit of either case fails.
  std::size_t length = 0;
  return sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr) == 0 &&
         length == out.size();
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  if (!from_hex_into(text, out)) return std::nullopt;
  return out;
}

bool is_lower_hex(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tervik
