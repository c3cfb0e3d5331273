#pragma once
#include <array>
#include <string>

#include "common/bytes.hpp"

namespace tervik {

using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha256Digest sha256(ByteSpan data) noexcept;
/// Lower-case hex of the SHA-256 of data, the form digests travel in.
[[nodiscard]] std::string sha256_hex(ByteSpan data);

/// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256() noexcept;
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteSpan data) noexcept;
  [[nodiscard]] Sha256Digest finish() noexcept;

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

}  // namespace tervik
