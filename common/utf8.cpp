#include "common/utf8.hpp"

#include <fmt/core.h>

#include <cstdint>

#include "common/text_escape.hpp"

namespace tervik {
namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length and code point, or length 0 when the
// bytes there are not a valid sequence.
struct Decoded {
  std::size_t len;
  char32_t cp;
};

Decoded decode_one(std::string_view text, std::size_t i) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[i + k]); };
  const std::size_t left = text.size() - i;
  const std::uint8_t b0 = b(0);
  if (b0 < 0x80) return {1, b0};
  const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {0, 0};
    return {2, static_cast<char32_t>(((b0 & 0x1F) << 6) | (b(1) & 0x3F))};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {0, 0};
    const char32_t cp = static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {3, cp};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {0, 0};
    const char32_t cp =
        static_cast<char32_t>(((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F));
    if (cp < 0x10000 || cp > 0x10FFFF) return {0, 0};
    return {4, cp};
  }
  return {0, 0};
}

// Length of the white-space character ending at text[end-1], or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) noexcept {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const std::size_t start = end - len;
    if ((static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) continue;
    const Decoded d = decode_one(text, start);
    return d.len == len && is_unicode_white_space(d.cp) ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_one(text, i);
    if (d.len == 0) return false;
    i += d.len;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_one(text, begin);
    if (d.len == 0 || !is_unicode_white_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = white_space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

bool contains_white_space(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_one(text, i);
    if (d.len == 0) {
      ++i;
      continue;
    }
    if (is_unicode_white_space(d.cp)) return true;
    i += d.len;
  }
  return false;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_one(bytes, i);
    if (d.len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, d.len));
      i += d.len;
    }
  }
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_one(text, i);
    if (d.len == 0) {
      out += fmt::format("\\x{:02X}", static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    const char32_t c = d.cp;
    if (const std::string_view escape = shared_escape(c); !escape.empty()) {
      out += escape;
    } else if (c == '\0') {
      out += "\\0";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  out += '"';
  return out;
}

}  // namespace tervik
