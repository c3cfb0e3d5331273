#include "crypto/x25519.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace tervik::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey private_pkey(const X25519Private& priv) noexcept {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), kX25519Key));
  if (!k) std::abort();  // only fails without memory
  return k;
}

}  // namespace

std::optional<Secret<kX25519Key>> x25519_shared(const X25519Private& priv, const X25519Public& peer) noexcept {
  Pkey mine = private_pkey(priv);
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!theirs) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1) {
    return std::nullopt;
  }
  Secret<kX25519Key> out;
  std::size_t len = kX25519Key;
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kX25519Key) return std::nullopt;
  return out;
}

}  // namespace tervik::crypto
