#include "crypto/blake2s.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace tervik::crypto {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

}  // namespace

Blake2sDigest blake2s(std::initializer_list<ByteSpan> parts) noexcept {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Blake2sDigest out{};
  unsigned int len = 0;
  // Failure here means the library is unusable (no memory, no BLAKE2s): nothing secure can continue.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1) std::abort();
  for (ByteSpan p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) std::abort();
  }
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != kBlake2sLen) std::abort();
  return out;
}

Secret<kBlake2sLen> hmac_blake2s(ByteSpan key, std::initializer_list<ByteSpan> parts) noexcept {
  Secret<kBlake2sBlock> block;
  if (key.size() > kBlake2sBlock) {
    const Blake2sDigest k = blake2s({key});
    std::copy(k.begin(), k.end(), block.data());
  } else {
    std::copy(key.begin(), key.end(), block.data());
  }
  Secret<kBlake2sBlock> ipad, opad;
  for (std::size_t i = 0; i < kBlake2sBlock; ++i) {
    ipad.data()[i] = block.data()[i] ^ 0x36;
    opad.data()[i] = block.data()[i] ^ 0x5c;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1) std::abort();
  if (EVP_DigestUpdate(ctx.get(), ipad.data(), kBlake2sBlock) != 1) std::abort();
  for (ByteSpan p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) std::abort();
  }
  Secret<kBlake2sLen> inner;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), inner.data(), &len) != 1) std::abort();
  if (EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1) std::abort();
  if (EVP_DigestUpdate(ctx.get(), opad.data(), kBlake2sBlock) != 1) std::abort();
  if (EVP_DigestUpdate(ctx.get(), inner.data(), kBlake2sLen) != 1) std::abort();
  Secret<kBlake2sLen> out;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) std::abort();
  return out;
}

HkdfOutputs hkdf_blake2s(ByteSpan chaining_key, ByteSpan ikm, int outputs) noexcept {
  HkdfOutputs r;
  const Secret<kBlake2sLen> temp_key = hmac_blake2s(chaining_key, {ikm});
  const std::uint8_t one = 0x01, two = 0x02, three = 0x03;
  r.out[0] = hmac_blake2s(temp_key.span(), {ByteSpan{&one, 1}});
  r.out[1] = hmac_blake2s(temp_key.span(), {r.out[0].span(), ByteSpan{&two, 1}});
  if (outputs >= 3) r.out[2] = hmac_blake2s(temp_key.span(), {r.out[1].span(), ByteSpan{&three, 1}});
  return r;
}

}  // namespace tervik::crypto
