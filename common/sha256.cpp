#include "common/sha256.hpp"

#include <openssl/evp.h>

#include <cassert>

#include "common/hex.hpp"

namespace tervik {

Sha256Digest sha256(ByteSpan data) noexcept {
  Sha256Digest out{};
  unsigned int len = 0;
  [[maybe_unused]] const int ok = EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  assert(ok == 1 && len == out.size());
  return out;
}

std::string sha256_hex(ByteSpan data) { return to_hex(sha256(data)); }

Sha256::Sha256() noexcept : ctx_(EVP_MD_CTX_new()) {
  [[maybe_unused]] const int ok = EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
  assert(ok == 1);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(ByteSpan data) noexcept {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Sha256Digest Sha256::finish() noexcept {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

}  // namespace tervik
