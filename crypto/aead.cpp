#include "crypto/aead.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <utility>

namespace tervik::crypto {
namespace {

EVP_CIPHER_CTX* keyed_context(const AeadKey& key, bool encrypt) noexcept {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Without memory for a context there is no way to protect traffic at all.
  if (ctx == nullptr) std::abort();
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr)
                         : EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  if (ok != 1) std::abort();
  return ctx;
}

bool fits_int(std::size_t n) noexcept {
  return n <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

OpensslChaChaPoly::OpensslChaChaPoly(const AeadKey& key) noexcept {
  rekey(key);
}

OpensslChaChaPoly::OpensslChaChaPoly(OpensslChaChaPoly&& o) noexcept
    : enc_(std::exchange(o.enc_, nullptr)), dec_(std::exchange(o.dec_, nullptr)) {}

OpensslChaChaPoly& OpensslChaChaPoly::operator=(OpensslChaChaPoly&& o) noexcept {
  if (this != &o) {
    release();
    enc_ = std::exchange(o.enc_, nullptr);
    dec_ = std::exchange(o.dec_, nullptr);
  }
  return *this;
}

OpensslChaChaPoly::~OpensslChaChaPoly() {
  release();
}

void OpensslChaChaPoly::release() noexcept {
  // EVP_CIPHER_CTX_free cleanses the cipher data, which holds the key.
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  enc_ = dec_ = nullptr;
}

void OpensslChaChaPoly::rekey(const AeadKey& key) noexcept {
  release();
  enc_ = keyed_context(key, true);
  dec_ = keyed_context(key, false);
}

bool OpensslChaChaPoly::seal(const AeadNonce& nonce, ByteSpan ad, MutableByteSpan inout, std::uint8_t* tag) noexcept {
  return seal_to(nonce, ad, inout, inout.data(), tag);
}

bool OpensslChaChaPoly::seal_to(const AeadNonce& nonce, ByteSpan ad, ByteSpan in1, std::uint8_t* out1, ByteSpan in2,
                                std::uint8_t* out2, std::uint8_t* tag) noexcept {
  // Each library call costs about as much as a block of work: pieces that follow each other go as one.
  if (!in1.empty() && !in2.empty() && in1.data() + in1.size() == in2.data() && out1 + in1.size() == out2) {
    in1 = {in1.data(), in1.size() + in2.size()};
    in2 = {};
  }
  if (enc_ == nullptr || !fits_int(ad.size()) || !fits_int(in1.size()) || !fits_int(in2.size())) return false;
  int len = 0;
  if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!ad.empty() && EVP_EncryptUpdate(enc_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  if (!in1.empty() && EVP_EncryptUpdate(enc_, out1, &len, in1.data(), static_cast<int>(in1.size())) != 1) {
    return false;
  }
  if (!in2.empty() && EVP_EncryptUpdate(enc_, out2, &len, in2.data(), static_cast<int>(in2.size())) != 1) {
    return false;
  }
  // The cipher has no final block; Final only computes the tag and writes nothing.
  std::uint8_t unused[1];
  if (EVP_EncryptFinal_ex(enc_, unused, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTag), tag) == 1;
}

bool OpensslChaChaPoly::open_to(const AeadNonce& nonce, ByteSpan ad, ByteSpan in1, std::uint8_t* out1, ByteSpan in2,
                                std::uint8_t* out2, const std::uint8_t* tag) noexcept {
  if (!in1.empty() && !in2.empty() && in1.data() + in1.size() == in2.data() && out1 + in1.size() == out2) {
    in1 = {in1.data(), in1.size() + in2.size()};
    in2 = {};
  }
  if (dec_ == nullptr || !fits_int(ad.size()) || !fits_int(in1.size()) || !fits_int(in2.size())) return false;
  int len = 0;
  if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(dec_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  if (!in1.empty() && EVP_DecryptUpdate(dec_, out1, &len, in1.data(), static_cast<int>(in1.size())) != 1) {
    return false;
  }
  if (!in2.empty() && EVP_DecryptUpdate(dec_, out2, &len, in2.data(), static_cast<int>(in2.size())) != 1) {
    return false;
  }
  // The library reads the expected tag from the context; it does not modify it.
  if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTag), const_cast<std::uint8_t*>(tag)) !=
      1) {
    return false;
  }
  std::uint8_t unused[1];
  return EVP_DecryptFinal_ex(dec_, unused, &len) == 1;
}

}  // namespace tervik::crypto
