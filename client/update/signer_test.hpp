#pragma once
// A release signer made at test time: an Ed25519 key pair and the detached signature forms a server publishes.
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "common/hex.hpp"

namespace tervik::update {

class ReleaseSignerForTest {
 public:
  ReleaseSignerForTest() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_.data(), secret_.data());
  }
  [[nodiscard]] std::string public_hex() const { return to_hex(public_); }
  /// The 64 raw signature bytes over `message`.
  [[nodiscard]] std::string raw(std::string_view message) const {
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_.data());
    return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
  }
  [[nodiscard]] std::string hex(std::string_view message) const { return to_hex(as_bytes(raw(message))); }
  [[nodiscard]] std::string base64(std::string_view message) const { return base64_encode(as_bytes(raw(message))); }

  static ByteSpan as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

 private:
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_{};
};

}  // namespace tervik::update
