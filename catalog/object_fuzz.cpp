// Fuzzes the catalog object reader, behind the signature as well as in front of it.
//
// The first byte picks what the rest is:
//   0: a whole object, verified against a fixed key (size and signature steps);
//   1: the object's body (compressed bytes), signed here with that key, so inflate and every later step run;
//   2: a JSON body, compressed and signed here, so the record reader and the content checks run.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/gzip.hpp"
#include "catalog/object.hpp"

namespace {

using namespace tervik;
using namespace tervik::catalog;

struct FuzzKey {
  std::uint8_t secret[crypto_sign_SECRETKEYBYTES]{};
  std::optional<VerifyingKey> key;
  FuzzKey() {
    if (sodium_init() < 0) std::abort();
    std::uint8_t seed[crypto_sign_SEEDBYTES] = {7};
    Ed25519PublicKey pub{};
    crypto_sign_seed_keypair(pub.data(), secret, seed);
    auto k = verifying_key_from_bytes(pub);
    if (!k) std::abort();
    key = *k;
  }
};

const FuzzKey& fuzz_key() {
  static const FuzzKey k;
  return k;
}

Bytes signed_object(ByteSpan body) {
  Bytes out(crypto_sign_BYTES + body.size());
  crypto_sign_detached(out.data(), nullptr, body.data(), body.size(), fuzz_key().secret);
  std::copy(body.begin(), body.end(), out.begin() + crypto_sign_BYTES);
  return out;
}

void check(ByteSpan object) {
  const auto c = read_catalog_object(object, *fuzz_key().key, "cs2", "BR");
  if (!c) {
    if (c.error().to_string().empty()) std::abort();
    return;
  }
  // What the reader promises of an accepted catalog.
  if (c->generation == 0 || c->region != "BR" || c->profile.id != "cs2" || c->profile.transport != "udp4") {
    std::abort();
  }
  for (const auto& p : c->prefixes) {
    if (p.length > 32 || !c->datacenter_labels.contains(p.datacenter_id)) std::abort();
    if (p.length < 32 && (p.network & (~std::uint32_t{0} >> p.length)) != 0) std::abort();
  }
  for (const auto& [at, e] : c->community) {
    if (at != e.game || at.port == 0 || e.confidence_pct > 100 || e.observed_at_ms >= e.expires_at_ms) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteSpan rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check(rest);
      break;
    case 1:
      check(signed_object(rest));
      break;
    case 2: {
      const auto gz = gzip_compress(rest);
      if (gz) check(signed_object(*gz));
      break;
    }
  }
  return 0;
}
