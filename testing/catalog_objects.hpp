#pragma once
// Signed catalog objects made at test time: a signing key from a seed, valid region objects to start from, and
// objects built from any body bytes (so tests and fuzz targets reach the checks behind the signature).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "crypto/verifying_key.hpp"

namespace tervik::testing {

class CatalogSigner {
 public:
  explicit CatalogSigner(std::uint8_t seed = 1);
  [[nodiscard]] const VerifyingKey& key() const { return key_; }
  [[nodiscard]] std::string key_hex() const;
  /// The 64-byte signature over `body`, then `body`.
  [[nodiscard]] Bytes sign(ByteSpan body) const;
  /// gzip of the JSON text, signed.
  [[nodiscard]] Bytes object(std::string_view json) const;

 private:
  std::uint8_t secret_[64]{};
  VerifyingKey key_;
};

/// An IPv4 range of a datacenter: network-order octets and the prefix length.
struct CatalogRange {
  std::array<std::uint8_t, 4> subnet{155, 133, 224, 0};
  std::uint8_t prefix = 20;
};

/// A RegionObject text that passes every check for the game and region: one datacenter "Valve SDR" (id 1,
/// `datacenter`, by default 155.133.224.0/20) and one community server 203.0.113.7:27015 from "a2s". The game's
/// executable is "game.exe", expected under "bin/".
[[nodiscard]] std::string region_object_json(std::uint64_t generation, std::string_view game_id = "cs2",
                                             std::string_view region = "BR", CatalogRange datacenter = {});

}  // namespace tervik::testing
