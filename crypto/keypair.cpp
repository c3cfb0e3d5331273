#include "crypto/keypair.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>

namespace tervik::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string openssl_error_text(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Derives the public half through OpenSSL, which clamps a copy of the scalar internally and keeps
// the raw private bytes as given.
std::expected<PublicKey, std::string> public_from_private(const std::uint8_t* priv) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, kX25519KeyLen));
  if (!key) return std::unexpected(openssl_error_text("X25519 private key rejected"));
  PublicKey pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return std::unexpected(openssl_error_text("X25519 public key derivation failed"));
  }
  return pub;
}

}  // namespace

void Keypair::wipe_key_material() noexcept {
  secure_wipe(public_.data(), public_.size());
  private_.wipe();
}

bool operator==(const Keypair& a, const Keypair& b) noexcept {
  const bool same_public = a.public_ == b.public_;
  const bool same_private = a.private_ == b.private_;
  return same_public && same_private;
}

std::expected<Keypair, std::string> generate_static_keypair() {
  PrivateKey priv;
  random_bytes(priv.span());
  auto pub = public_from_private(priv.data());
  if (!pub) return std::unexpected(std::move(pub.error()));
  Keypair pair(*pub, priv);
  return pair;
}

Keypair derive_public_key(const PrivateKey& private_key) {
  auto pub = public_from_private(private_key.data());
  if (!pub) {
    std::fprintf(stderr, "fatal: %s\n", pub.error().c_str());
    std::abort();
  }
  return Keypair(*pub, private_key);
}

Keypair derive_public_key(const std::array<std::uint8_t, kX25519KeyLen>& private_key) {
  return derive_public_key(PrivateKey(private_key));
}

std::string debug_string(const Keypair& pair, ByteBase base) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "Keypair { public: [";
  const auto& pub = pair.public_key();
  for (std::size_t i = 0; i < pub.size(); ++i) {
    if (i != 0) out += ", ";
    if (base == ByteBase::Hex) {
      out += kDigits[pub[i] >> 4];
      out += kDigits[pub[i] & 0x0f];
    } else {
      out += std::to_string(pub[i]);
    }
  }
  out += "], private: \"[REDACTED]\" }";
  return out;
}

std::ostream& operator<<(std::ostream& os, const Keypair& pair) {
  return os << debug_string(pair);
}

}  // namespace tervik::crypto
