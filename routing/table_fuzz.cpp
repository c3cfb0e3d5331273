// Fuzzes routing-table acceptance: envelopes, payloads behind a valid signature, and deltas.
//
// The first byte picks what the rest is:
//   0: a SignedRoutingTable JSON text, verified against a fixed key;
//   1: a payload, signed here with that key so reading, validation, expiry, classification and the canonical
//      round trip are reached;
//   2: an active-table payload and a delta JSON text separated by a zero byte; the delta's base is set to the
//      active table so its changes are applied up to the target check.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "common/hex.hpp"
#include "common/sha256.hpp"
#include "routing/signed_table.hpp"
#include "routing/state.hpp"
#include "routing/table_json.hpp"

namespace {

using namespace tervik;

using namespace tervik::routing;

struct FuzzKey {
  Ed25519PublicKey public_key{};
  std::uint8_t secret[crypto_sign_SECRETKEYBYTES]{};
  FuzzKey() {
    if (sodium_init() < 0) std::abort();
    std::uint8_t seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(public_key.data(), secret, seed);
  }
};

const FuzzKey& key() {
  static const FuzzKey k;
  return k;
}

ByteSpan bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

SignedRoutingTable sign(std::string payload) {
  std::string message(kRoutingTableSignatureDomain);
  message.push_back('\0');
  message.append(payload);
  Ed25519Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, bytes_of(message).data(), message.size(), key().secret);
  SignedRoutingTable e;
  e.sha256 = sha256_hex(bytes_of(payload));
  e.signature_ed25519 = to_hex(sig);
  e.payload = std::move(payload);
  return e;
}

constexpr std::uint64_t kNow = 1'000'000;

void exercise(const RoutingTable& table) {
  const auto canonical = canonical_routing_table_json(table);
  if (canonical) {
    const auto again = read_routing_table(*canonical);
    // An infinite min_gain_ms is written null and cannot be read back; every other table must round-trip.
    if (again) {
      const auto second = canonical_routing_table_json(*again);
      if (!second || *second != *canonical) std::abort();
    }
  }
  const auto state = build_prefix_classifier(table, {key().public_key});
  for (const auto& p : table.prefixes) {
    const auto c = classify_with_routing_state(*state, p.cidr.network, 27015, kNow);
    if (c.prefix_len && *c.prefix_len > 32) std::abort();
  }
  (void)is_transit_known(*state, 1, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::span<const Ed25519PublicKey> keys(&key().public_key, 1);
  switch (data[0] % 3) {
    case 0: {
      const auto envelope = read_signed_routing_table(rest);
      if (envelope) {
        if (const auto t = verify_signed_routing_table(*envelope, keys, kNow)) exercise(*t);
      }
      break;
    }
    case 1: {
      const auto t = verify_signed_routing_table(sign(std::string(rest)), keys, kNow);
      if (t) exercise(*t);
      break;
    }
    case 2: {
      const auto split = rest.find('\0');
      if (split == std::string_view::npos) break;
      const auto active = verify_signed_routing_table(sign(std::string(rest.substr(0, split))), keys, kNow);
      if (!active) break;
      auto delta = read_routing_table_delta(rest.substr(split + 1));
      if (!delta) break;
      // Name the base correctly so the changes themselves are applied; a wrong base is one fixed refusal.
      if (const auto base = canonical_routing_table_json(*active)) {
        delta->base_version = active->version;
        delta->base_sha256 = sha256_hex(bytes_of(*base));
      }
      if (const auto t = apply_routing_table_delta(*active, *delta, keys, kNow)) exercise(*t);
      break;
    }
  }
  return 0;
}
