// Destination lookups over a large table, and verifying plus installing a 2 MiB signed table.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "common/hex.hpp"
#include "common/sha256.hpp"
#include "routing/dest_class.hpp"
#include "routing/signed_table.hpp"
#include "routing/state.hpp"
#include "routing/table_json.hpp"

// Counts heap allocations so the lookup benchmark can show it makes none.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// g++ cannot see that the replaced operator new above allocates with malloc, and warns on the matching free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using namespace tervik;

using namespace tervik::routing;

constexpr std::uint64_t kNow = 1'000'000;

RoutingTable big_table(std::size_t prefixes, std::size_t id_bytes, std::mt19937& rng) {
  RoutingTable t;
  t.schema = std::string(kRoutingTableSchema);
  t.version = 1;
  t.region = "BR";
  t.generated_at_ms = 1;
  t.valid_until_ms = kNow * 10;
  std::uniform_int_distribution<std::uint32_t> any;
  std::uniform_int_distribution<int> len(12, 24);
  std::uniform_int_distribution<int> source(0, 2);
  for (std::size_t i = 0; i < prefixes; ++i) {
    RoutingPrefixEntry p;
    p.cidr.length = static_cast<std::uint8_t>(len(rng));
    p.cidr.network = any(rng) & ipv4_prefix_mask(p.cidr.length);
    p.dc_id = "dc-" + std::to_string(i % 97);
    p.dc_id.resize(std::max(p.dc_id.size(), id_bytes), 'x');
    p.source = static_cast<PrefixSource>(source(rng));
    p.is_valve_sdr = (i % 3) == 0;
    p.confidence = 0.5f;
    if (i % 5 == 0) p.expires_at_ms = (i % 10 == 0) ? kNow / 2 : kNow * 2;
    t.prefixes.push_back(std::move(p));
  }
  return t;
}

void BM_ClassifyDestination(benchmark::State& state) {
  std::mt19937 rng(42);
  const RoutingTable table = big_table(10'000, 0, rng);
  auto index = std::make_shared<DestinationClassIndex>();
  for (const auto& p : table.prefixes) {
    index->tries[static_cast<std::size_t>(p.source)].insert(p.cidr.network, p.cidr.length,
                                                            {p.expires_at_ms, p.dc_id, p.confidence, p.is_valve_sdr});
  }
  std::uniform_int_distribution<std::uint32_t> any;
  std::vector<Ipv4Endpoint> endpoints;
  for (int i = 0; i < 1'000; ++i) {
    const Ipv4Endpoint e{any(rng), static_cast<std::uint16_t>(27000 + i % 100)};
    index->exact[e] = CommunityEndpoint{e, std::nullopt, "a2s", kNow / 2, kNow * 2, 80};
    endpoints.push_back(e);
  }
  // A mix of lookups: exact endpoints, addresses inside table prefixes, and random addresses.
  std::vector<Ipv4Endpoint> queries;
  for (int i = 0; i < 4096; ++i) {
    switch (i % 3) {
      case 0:
        queries.push_back(endpoints[static_cast<std::size_t>(i) % endpoints.size()]);
        break;
      case 1: {
        const auto& p = table.prefixes[static_cast<std::size_t>(i) % table.prefixes.size()];
        queries.push_back({p.cidr.network | (any(rng) & ~ipv4_prefix_mask(p.cidr.length)), 27015});
        break;
      }
      default:
        queries.push_back({any(rng), 27015});
    }
  }

  std::size_t i = 0;
  const std::uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    const auto& q = queries[i++ & 4095];
    benchmark::DoNotOptimize(classify_destination(*index, q.address, q.port, kNow));
  }
  const std::uint64_t allocations = g_allocations.load() - allocations_before;
  state.counters["allocations_per_lookup"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ClassifyDestination);

struct SignedFixture {
  Ed25519PublicKey public_key{};
  SignedRoutingTable envelope;
};

SignedFixture signed_two_mib_table() {
  if (sodium_init() < 0) std::abort();
  SignedFixture f;
  std::uint8_t secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(f.public_key.data(), secret);
  std::mt19937 rng(7);
  // Canonical prefixes of 64-byte ids are about 140 bytes each; fill to just under the 2 MiB bound.
  RoutingTable t = big_table(16'000, 64, rng);
  for (std::uint32_t i = 1; i <= 200; ++i) t.transit.push_back({i, i + 1, 3.5f});
  auto canonical = canonical_routing_table_json(t);
  while (!canonical) {  // over the bound: drop prefixes until the form fits
    t.prefixes.resize(t.prefixes.size() - 50);
    canonical = canonical_routing_table_json(t);
  }
  std::string payload = std::move(*canonical);
  payload.append(kRoutingTableMaxBytes - payload.size(), ' ');
  std::string message(kRoutingTableSignatureDomain);
  message.push_back('\0');
  message += payload;
  Ed25519Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                       secret);
  sodium_memzero(secret, sizeof secret);
  f.envelope.sha256 = sha256_hex({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
  f.envelope.signature_ed25519 = to_hex(sig);
  f.envelope.payload = std::move(payload);
  return f;
}

void BM_VerifyAndInstallSignedTable(benchmark::State& state) {
  const SignedFixture f = signed_two_mib_table();
  const std::vector<Ed25519PublicKey> keys{f.public_key};
  std::size_t prefixes = 0;
  for (auto _ : state) {
    auto table = verify_signed_routing_table(f.envelope, keys, kNow);
    if (!table) {
      state.SkipWithError(table.error().text().c_str());
      return;
    }
    prefixes = table->prefixes.size();
    auto installed = build_prefix_classifier(std::move(*table), keys);
    benchmark::DoNotOptimize(installed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.envelope.payload.size()));
  state.counters["payload_bytes"] = static_cast<double>(f.envelope.payload.size());
  state.counters["prefixes"] = static_cast<double>(prefixes);
}
BENCHMARK(BM_VerifyAndInstallSignedTable)->Unit(benchmark::kMillisecond);

}  // namespace
