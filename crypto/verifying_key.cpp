#include "crypto/verifying_key.hpp"

#include <openssl/bn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace tervik {
namespace {

// The private half is kept offline; release files and catalog objects are signed with it.
constexpr std::string_view kReleasePublicKeyHex = "5db4c4c20762e3271beb951670c7bbfb512e4c7d3900c09fc1fe3db172e39c9b";

struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_word(BN_ULONG w) {
  Bn b(BN_new());
  if (b) BN_set_word(b.get(), w);
  return b;
}

// RFC 8032 point decoding, reduced to the question whether it succeeds: y must be below p and
// x^2 = (y^2 - 1) / (d y^2 + 1) must have a root (the root 0 only with the sign bit clear). Not secret, not hot.
bool decompresses_to_point(const Ed25519PublicKey& encoded) {
  std::array<std::uint8_t, 32> y_bytes = encoded;
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p = bn_word(1), y(BN_lebin2bn(y_bytes.data(), 32, nullptr)), d_num = bn_word(121665), d_den = bn_word(121666);
  Bn u(BN_new()), v(BN_new()), t(BN_new()), e(BN_new()), one = bn_word(1);
  if (!ctx || !p || !y || !d_num || !d_den || !u || !v || !t || !e || !one) return false;
  // p = 2^255 - 19
  if (!BN_lshift(p.get(), p.get(), 255) || !BN_sub_word(p.get(), 19)) return false;
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = -121665 / 121666 mod p
  if (!BN_mod_inverse(d_den.get(), d_den.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(t.get(), d_num.get(), d_den.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(t.get(), p.get(), t.get(), p.get(), ctx.get())) return false;  // t = d
  // u = y^2 - 1, v = d y^2 + 1
  if (!BN_mod_sqr(e.get(), y.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(u.get(), e.get(), one.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(v.get(), t.get(), e.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get())) return false;
  // w = u / v; v is never 0 because d is not a square
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get())) return false;
  if (BN_is_zero(t.get())) return !x_sign;
  // Euler's criterion: w^((p-1)/2) == 1 exactly when w is a square
  if (!BN_sub(e.get(), p.get(), one.get()) || !BN_rshift1(e.get(), e.get())) return false;
  if (!BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get())) return false;
  return BN_is_one(t.get());
}

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::uint8_t hex_value(char c) noexcept {
  if (c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return static_cast<std::uint8_t>(c - 'a' + 10);
}

// The character that starts at `at` (a whole UTF-8 sequence when the bytes form one), quoted.
std::string quoted_character(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  std::size_t len = 1;
  if (b >= 0xF0) {
    len = 4;
  } else if (b >= 0xE0) {
    len = 3;
  } else if (b >= 0xC0) {
    len = 2;
  }
  if (at + len > text.size()) len = 1;
  for (std::size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) len = 1;
  }
  switch (b) {
    case '\t':
      return R"('\t')";
    case '\r':
      return R"('\r')";
    case '\n':
      return R"('\n')";
    case '\0':
      return R"('\0')";
    case '\'':
      return R"('\'')";
    case '\\':
      return R"('\\')";
    default:
      break;
  }
  if (b < 0x20 || b == 0x7F) return fmt::format("'\\u{{{:x}}}'", b);
  if (len == 1 && b >= 0x80) return fmt::format("'\\x{:02x}'", b);
  return fmt::format("'{}'", text.substr(at, len));
}

}  // namespace

std::expected<VerifyingKey, PublicKeyError> verifying_key_from_bytes(ByteSpan bytes) {
  if (bytes.size() != 32)
    return std::unexpected(PublicKeyError{fmt::format("expected 32 bytes, got {}", bytes.size())});
  Ed25519PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  if (!decompresses_to_point(key)) return std::unexpected(PublicKeyError{"signature error"});
  return VerifyingKey(key);
}

std::expected<VerifyingKey, PublicKeyError> parse_public_key_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(PublicKeyError{"Odd number of digits"});
  Bytes bytes(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_hex_digit(text[i])) {
      return std::unexpected(
          PublicKeyError{fmt::format("Invalid character {} at position {}", quoted_character(text, i), i)});
    }
    bytes[i / 2] = static_cast<std::uint8_t>((bytes[i / 2] << 4) | hex_value(text[i]));
  }
  return verifying_key_from_bytes(bytes);
}

const VerifyingKey& compiled_release_public_key() {
  static const VerifyingKey key = [] {
    auto k = parse_public_key_hex(kReleasePublicKeyHex);
    if (!k) {
      std::fputs("fatal: compiled default release public key is valid\n", stderr);
      std::abort();
    }
    return *k;
  }();
  return key;
}

std::string_view compiled_release_public_key_hex() noexcept {
  return kReleasePublicKeyHex;
}

}  // namespace tervik
