// Cost of sealing and opening a Data frame next to the raw ChaCha20-Poly1305 of the same payload (and of
// the frame's exact AEAD input), and the heap allocations per frame (the packet path must make none).
//   build/release/crypto/crypto_bench --benchmark_filter='Frame|RawAead'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "crypto/tunnel_crypto.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// A counting replacement of the global allocator. g++ cannot see that these pairs match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace tervik::crypto {
namespace {

using namespace wire;
constexpr std::uint64_t kCid = 42;
constexpr std::size_t kRing = 1024;  // pre-sealed frames cycled by the open benchmarks

TransportKeys keys() {
  TransportKeys k;
  random_bytes(k.initiator_to_responder.span());
  random_bytes(k.responder_to_initiator.span());
  return k;
}

void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

// The two raw AEAD seal figures differ only in what one sealing does: `seal_one(aead, nonce, payload, out)`, with
// `out` sized payload + `overhead` and a fresh nonce for each call.
template <class SealOne>
void raw_aead_seal(benchmark::State& state, std::size_t overhead, SealOne seal_one) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  ChaChaPoly aead(AeadKey(keys().initiator_to_responder.bytes()));
  std::vector<std::uint8_t> payload(n, 0x5A), out(n + overhead);
  std::uint64_t counter = 0;
  AeadNonce nonce{};
  const auto before = g_allocations.load();
  for (auto _ : state) {
    store_be64(nonce.data() + 4, counter++);
    bool ok = seal_one(aead, nonce, payload, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  report_allocations(state, before);
}

// Raw AEAD: the payload encrypted from its buffer into another, no associated data.
void BM_RawAead_Seal(benchmark::State& state) {
  raw_aead_seal(state, kTag,
                [](ChaChaPoly& aead, const AeadNonce& nonce, const std::vector<std::uint8_t>& payload,
                   std::vector<std::uint8_t>& out) {
                  return aead.seal_to(nonce, {}, payload, out.data(), out.data() + payload.size());
                });
}

// Raw AEAD over exactly what a frame authenticates: 17 bytes of associated data and the 8-byte inner
// header with the payload. The difference to the frame figures is the framing and replay work alone.
void BM_RawAeadFrameInput_Seal(benchmark::State& state) {
  raw_aead_seal(state, kOverhead,
                [](ChaChaPoly& aead, const AeadNonce& nonce, const std::vector<std::uint8_t>& payload,
                   std::vector<std::uint8_t>& out) {
                  const std::size_t n = payload.size();
                  std::memcpy(out.data() + kPayloadOffset, payload.data(), n);
                  return aead.seal(nonce, {out.data(), kOuterHeader}, {out.data() + kOuterHeader, kInnerHeader + n},
                                   out.data() + kPayloadOffset + n);
                });
}

void BM_Frame_Seal(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  TunnelCryptoState st = TunnelCryptoState::for_initiator(kCid, keys());
  std::vector<std::uint8_t> payload(n, 0x5A), out(n + kOverhead);
  const InnerFields inner{0, 0, 0, 0};
  const auto before = g_allocations.load();
  for (auto _ : state) {
    auto r = seal_frame_into(st, inner, payload, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  report_allocations(state, before);
}

// Both open benchmarks copy a pre-sealed ciphertext into the work buffer first (opening works in place),
// so the copy is in both figures.
void BM_RawAead_Open(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const AeadKey key(keys().initiator_to_responder.bytes());
  ChaChaPoly sealer(key), opener(key);
  std::vector<std::uint8_t> ring(kRing * (n + kTag));
  for (std::size_t i = 0; i < kRing; ++i) {
    AeadNonce nonce{};
    store_be64(nonce.data() + 4, i);
    std::uint8_t* f = ring.data() + i * (n + kTag);
    std::memset(f, 0x5A, n);
    if (!sealer.seal(nonce, {}, {f, n}, f + n)) state.SkipWithError("seal failed");
  }
  std::vector<std::uint8_t> work(n + kTag);
  std::size_t i = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    const std::uint8_t* f = ring.data() + i * (n + kTag);
    std::memcpy(work.data(), f, n + kTag);
    AeadNonce nonce{};
    store_be64(nonce.data() + 4, i);
    bool ok = opener.open(nonce, {}, {work.data(), n}, work.data() + n);
    if (!ok) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(work.data());
    if (++i == kRing) i = 0;
  }
  report_allocations(state, before);
}

void BM_RawAeadFrameInput_Open(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const AeadKey key(keys().initiator_to_responder.bytes());
  ChaChaPoly sealer(key), opener(key);
  const std::size_t fl = n + kOverhead;
  std::vector<std::uint8_t> ring(kRing * fl, 0x5A);
  for (std::size_t i = 0; i < kRing; ++i) {
    AeadNonce nonce{};
    store_be64(nonce.data() + 4, i);
    std::uint8_t* f = ring.data() + i * fl;
    if (!sealer.seal(nonce, {f, kOuterHeader}, {f + kOuterHeader, kInnerHeader + n}, f + fl - kTag)) {
      state.SkipWithError("seal failed");
    }
  }
  std::vector<std::uint8_t> work(fl);
  std::size_t i = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    std::memcpy(work.data(), ring.data() + i * fl, fl);
    AeadNonce nonce{};
    store_be64(nonce.data() + 4, i);
    bool ok = opener.open(nonce, {work.data(), kOuterHeader}, {work.data() + kOuterHeader, kInnerHeader + n},
                          work.data() + fl - kTag);
    if (!ok) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(work.data());
    if (++i == kRing) i = 0;
  }
  report_allocations(state, before);
}

void BM_Frame_Open(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const TransportKeys k = keys();
  TunnelCryptoState relay = TunnelCryptoState::for_responder(kCid, k);
  TunnelCryptoState service = TunnelCryptoState::for_initiator(kCid, k);
  const std::size_t fl = n + kOverhead;
  std::vector<std::uint8_t> ring(kRing * fl), payload(n, 0x5A);
  for (std::size_t i = 0; i < kRing; ++i) {
    if (!seal_frame_into(relay, {0, 0, 0, 0}, payload, {ring.data() + i * fl, fl})) state.SkipWithError("seal failed");
  }
  std::vector<std::uint8_t> work(fl);
  std::size_t i = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    std::memcpy(work.data(), ring.data() + i * fl, fl);
    auto r = open_frame_in_place(service, work);
    if (!r) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(r);
    if (++i == kRing) {
      i = 0;
      service.replay = ReplayWindow{};  // the ring's counters start again
    }
  }
  report_allocations(state, before);
}

// On a shared machine the least disturbed repetition is the best estimate of the cost: report "min" too.
double min_of(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}
#define TERVIK_FRAME_BENCH(fn) BENCHMARK(fn)->Arg(64)->Arg(200)->Arg(1200)->ComputeStatistics("min", min_of)
TERVIK_FRAME_BENCH(BM_RawAead_Seal);
TERVIK_FRAME_BENCH(BM_RawAeadFrameInput_Seal);
TERVIK_FRAME_BENCH(BM_Frame_Seal);
TERVIK_FRAME_BENCH(BM_RawAead_Open);
TERVIK_FRAME_BENCH(BM_RawAeadFrameInput_Open);
TERVIK_FRAME_BENCH(BM_Frame_Open);

}  // namespace
}  // namespace tervik::crypto
