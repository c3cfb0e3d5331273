#include "testing/catalog_objects.hpp"

#include <sodium.h>

#include <cstdlib>

#include <fmt/format.h>

#include "catalog/gzip.hpp"
#include "common/hex.hpp"

namespace tervik::testing {
namespace {

VerifyingKey make_key(std::uint8_t seed, std::uint8_t* secret) {
  if (sodium_init() < 0) std::abort();
  std::uint8_t seed_bytes[crypto_sign_SEEDBYTES] = {};
  seed_bytes[0] = seed;
  Ed25519PublicKey pub{};
  crypto_sign_seed_keypair(pub.data(), secret, seed_bytes);
  auto key = verifying_key_from_bytes(pub);
  if (!key) std::abort();
  return *key;
}

}  // namespace

CatalogSigner::CatalogSigner(std::uint8_t seed) : key_(make_key(seed, secret_)) {}

std::string CatalogSigner::key_hex() const {
  return to_hex(key_.bytes());
}

Bytes CatalogSigner::sign(ByteSpan body) const {
  Bytes out(crypto_sign_BYTES + body.size());
  crypto_sign_detached(out.data(), nullptr, body.data(), body.size(), secret_);
  std::copy(body.begin(), body.end(), out.begin() + crypto_sign_BYTES);
  return out;
}

Bytes CatalogSigner::object(std::string_view json) const {
  auto gz = catalog::gzip_compress({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
  if (!gz) std::abort();
  return sign(*gz);
}

std::string region_object_json(std::uint64_t generation, std::string_view game_id, std::string_view region,
                               CatalogRange datacenter) {
  const auto& o = datacenter.subnet;
  const std::uint32_t subnet =
      (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
  return fmt::format(
      R"({{"format_version":1,"generation":{},"region":"{}",)"
      R"("source_sha256":"{}",)"
      R"("profile":{{"id":"{}","name":"Test Game","app_id":730,"executables":["game.exe"],"version":3,)"
      R"("expected_origins":["bin/game.exe"],"transport":"udp4","modes":["sdr"],"exclude_ports":[53],)"
      R"("preserve_egress":true}},)"
      R"("datacenters":[{{"id":1,"city_id":9,"alias":"Valve SDR","ranges__subnet":[{}],"ranges__mask":[{}]}}],)"
      R"("community":[{{"game":"203.0.113.7:27015","source":"a2s","observed_at_ms":1000,"expires_at_ms":2000,)"
      R"("confidence_pct":80}}]}})",
      generation, region, std::string(64, 'a'), game_id, subnet, unsigned{datacenter.prefix});
}

}  // namespace tervik::testing
