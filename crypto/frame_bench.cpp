// Cost of sealing and opening a Data frame next to the raw ChaCha20-Poly1305 of the same payload (and of
// the frame's exact AEAD input), from both libraries, and the heap allocations per frame (the packet path must
// make none). The SideBySide runs time two operations in alternating rounds of one run and print their ratio:
// frame over the AEAD of its own input, and libsodium over OpenSSL.
//   build/release/crypto/crypto_bench --benchmark_filter='Frame|RawAead|SideBySide'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
template <class Impl, class SealOne>
void raw_aead_seal(benchmark::State& state, std::size_t overhead, SealOne seal_one) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Impl aead(AeadKey(keys().initiator_to_responder.bytes()));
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
template <class Impl>
void BM_RawAead_Seal(benchmark::State& state) {
  raw_aead_seal<Impl>(
      state, kTag,
      [](Impl& aead, const AeadNonce& nonce, const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& out) {
        return aead.seal_to(nonce, {}, payload, out.data(), out.data() + payload.size());
      });
}

// Raw AEAD over exactly what a frame authenticates: 17 bytes of associated data and the 8-byte inner
// header with the payload. The difference to the frame figures is the framing and replay work alone.
template <class Impl>
void BM_RawAeadFrameInput_Seal(benchmark::State& state) {
  raw_aead_seal<Impl>(
      state, kOverhead,
      [](Impl& aead, const AeadNonce& nonce, const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& out) {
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
template <class Impl>
void BM_RawAead_Open(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const AeadKey key(keys().initiator_to_responder.bytes());
  Impl sealer(key), opener(key);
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

template <class Impl>
void BM_RawAeadFrameInput_Open(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const AeadKey key(keys().initiator_to_responder.bytes());
  Impl sealer(key), opener(key);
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

std::uint64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Two operations timed in alternating rounds of one run, so both see the same machine: `a()` and `b()` each do
// one unit of work. Timed by this thread's CPU clock, which a busy machine disturbs far less than the wall
// clock. Reports the CPU nanoseconds of each and a / b.
template <class A, class B>
void side_by_side(benchmark::State& state, A a, B b) {
  constexpr int kRound = 256;
  std::uint64_t ta = 0, tb = 0, units = 0;
  for (auto _ : state) {
    const auto t0 = thread_cpu_ns();
    for (int i = 0; i < kRound; ++i) a();
    const auto t1 = thread_cpu_ns();
    for (int i = 0; i < kRound; ++i) b();
    const auto t2 = thread_cpu_ns();
    ta += t1 - t0;
    tb += t2 - t1;
    units += kRound;
  }
  const double na = static_cast<double>(ta) / static_cast<double>(units);
  const double nb = static_cast<double>(tb) / static_cast<double>(units);
  state.counters["a_ns"] = na;
  state.counters["b_ns"] = nb;
  state.counters["ratio"] = na / nb;
}

// a: a Data frame sealed with the product's AEAD; b: that AEAD over exactly the frame's input.
void BM_SideBySide_FrameOverAead_Seal(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const TransportKeys k = keys();
  TunnelCryptoState st = TunnelCryptoState::for_initiator(kCid, k);
  ChaChaPoly aead(AeadKey(k.initiator_to_responder.bytes()));
  std::vector<std::uint8_t> payload(n, 0x5A), out(n + kOverhead), raw(n + kOverhead, 0x5A);
  std::uint64_t counter = 0;
  side_by_side(
      state,
      [&] {
        auto r = seal_frame_into(st, {0, 0, 0, 0}, payload, out);
        benchmark::DoNotOptimize(r);
      },
      [&] {
        AeadNonce nonce{};
        store_be64(nonce.data() + 4, counter++);
        std::memcpy(raw.data() + kPayloadOffset, payload.data(), n);
        bool ok = aead.seal(nonce, {raw.data(), kOuterHeader}, {raw.data() + kOuterHeader, kInnerHeader + n},
                            raw.data() + kPayloadOffset + n);
        benchmark::DoNotOptimize(ok);
      });
}

// a: a Data frame opened (after the copy into the work buffer); b: the product's AEAD opening the frame's input.
void BM_SideBySide_FrameOverAead_Open(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const TransportKeys k = keys();
  TunnelCryptoState relay = TunnelCryptoState::for_responder(kCid, k);
  TunnelCryptoState service = TunnelCryptoState::for_initiator(kCid, k);
  TunnelCryptoState raw_state = TunnelCryptoState::for_initiator(kCid, k);
  PacketCipher& opener = raw_state.receive;
  const std::size_t fl = n + kOverhead;
  std::vector<std::uint8_t> ring(kRing * fl), payload(n, 0x5A), work(fl), raw_work(fl);
  for (std::size_t i = 0; i < kRing; ++i) {
    if (!seal_frame_into(relay, {0, 0, 0, 0}, payload, {ring.data() + i * fl, fl})) state.SkipWithError("seal failed");
  }
  std::size_t fi = 0, ri = 0;
  side_by_side(
      state,
      [&] {
        std::memcpy(work.data(), ring.data() + fi * fl, fl);
        auto r = open_frame_in_place(service, work);
        benchmark::DoNotOptimize(r);
        if (++fi == kRing) {
          fi = 0;
          service.replay = ReplayWindow{};
        }
      },
      [&] {
        std::memcpy(raw_work.data(), ring.data() + ri * fl, fl);
        bool ok = opener.aead.open(opener.nonce(ri), {raw_work.data(), kOuterHeader},
                                   {raw_work.data() + kOuterHeader, kInnerHeader + n}, raw_work.data() + fl - kTag);
        if (!ok) state.SkipWithError("open failed");
        if (++ri == kRing) ri = 0;
      });
}

// a: libsodium, b: OpenSSL, each sealing a payload in place with the frame's 17 bytes of associated data.
void BM_SideBySide_SodiumOverOpenssl_Seal(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const AeadKey key(keys().initiator_to_responder.bytes());
  SodiumChaChaPoly sodium(key);
  OpensslChaChaPoly openssl(key);
  std::vector<std::uint8_t> buf(kOuterHeader + n + kTag, 0x5A);
  std::uint64_t counter = 0;
  auto seal_with = [&](auto& aead) {
    AeadNonce nonce{};
    store_be64(nonce.data() + 4, counter++);
    bool ok =
        aead.seal(nonce, {buf.data(), kOuterHeader}, {buf.data() + kOuterHeader, n}, buf.data() + kOuterHeader + n);
    benchmark::DoNotOptimize(ok);
  };
  side_by_side(
      state, [&] { seal_with(sodium); }, [&] { seal_with(openssl); });
}

// a: libsodium, b: OpenSSL, each opening the same sealed payload (copied into the work buffer first).
void BM_SideBySide_SodiumOverOpenssl_Open(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const AeadKey key(keys().initiator_to_responder.bytes());
  SodiumChaChaPoly sodium(key);
  OpensslChaChaPoly openssl(key);
  const AeadNonce nonce{};
  std::vector<std::uint8_t> sealed(kOuterHeader + n + kTag, 0x5A), work(sealed.size());
  if (!openssl.seal(nonce, {sealed.data(), kOuterHeader}, {sealed.data() + kOuterHeader, n},
                    sealed.data() + kOuterHeader + n)) {
    state.SkipWithError("seal failed");
  }
  auto open_with = [&](auto& aead) {
    std::memcpy(work.data(), sealed.data(), sealed.size());
    bool ok =
        aead.open(nonce, {work.data(), kOuterHeader}, {work.data() + kOuterHeader, n}, work.data() + kOuterHeader + n);
    if (!ok) state.SkipWithError("open failed");
  };
  side_by_side(
      state, [&] { open_with(sodium); }, [&] { open_with(openssl); });
}

// On a shared machine the least disturbed repetition is the best estimate of the cost: report "min" too.
double min_of(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}
#define TERVIK_FRAME_BENCH(...) BENCHMARK(__VA_ARGS__)->Arg(64)->Arg(200)->Arg(1200)->ComputeStatistics("min", min_of)
TERVIK_FRAME_BENCH(BM_RawAead_Seal<OpensslChaChaPoly>);
TERVIK_FRAME_BENCH(BM_RawAead_Seal<SodiumChaChaPoly>);
TERVIK_FRAME_BENCH(BM_RawAeadFrameInput_Seal<OpensslChaChaPoly>);
TERVIK_FRAME_BENCH(BM_RawAeadFrameInput_Seal<SodiumChaChaPoly>);
TERVIK_FRAME_BENCH(BM_Frame_Seal);
TERVIK_FRAME_BENCH(BM_RawAead_Open<OpensslChaChaPoly>);
TERVIK_FRAME_BENCH(BM_RawAead_Open<SodiumChaChaPoly>);
TERVIK_FRAME_BENCH(BM_RawAeadFrameInput_Open<OpensslChaChaPoly>);
TERVIK_FRAME_BENCH(BM_RawAeadFrameInput_Open<SodiumChaChaPoly>);
TERVIK_FRAME_BENCH(BM_Frame_Open);
TERVIK_FRAME_BENCH(BM_SideBySide_FrameOverAead_Seal);
TERVIK_FRAME_BENCH(BM_SideBySide_FrameOverAead_Open);
TERVIK_FRAME_BENCH(BM_SideBySide_SodiumOverOpenssl_Seal);
TERVIK_FRAME_BENCH(BM_SideBySide_SodiumOverOpenssl_Open);

}  // namespace
}  // namespace tervik::crypto
