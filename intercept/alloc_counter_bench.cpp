// Replacement of global operator new for the benchmark program: counts every allocation, and separately those
// made on datapath threads outside the simulated engine (whose own bookkeeping is not the datapath's cost).
#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "intercept/alloc_counter.hpp"
#include "platform/sim_divert.hpp"

// The replacements below pair malloc with free on purpose; GCC cannot see that across the replaced operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> g_total{0};
std::atomic<std::uint64_t> g_datapath{0};
thread_local int t_kind = 0;  // 0 not yet named, 1 datapath thread, 2 other named thread
thread_local unsigned t_unnamed_allocs = 0;

void count() noexcept {
  g_total.fetch_add(1, std::memory_order_relaxed);
  // A thread without a datapath name asks again only now and then: a system call on each of its allocations
  // would slow the threads a benchmark compares against (the fake relay, the benchmark's own), and a thread
  // named later is still seen once its start-up is over.
  if (t_kind == 0 && t_unnamed_allocs++ % 256 == 0) {
    char name[16] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    if (std::strncmp(name, "hvz-", 4) == 0) t_kind = 1;
  }
  if (t_kind == 1 && !tervik::platform::sim_divert_in_engine()) g_datapath.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void* operator new(std::size_t n) {
  count();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  count();
  const auto al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace tervik::intercept::bench {

std::uint64_t allocations_total() noexcept { return g_total.load(std::memory_order_relaxed); }
std::uint64_t allocations_on_datapath_threads() noexcept { return g_datapath.load(std::memory_order_relaxed); }
void name_this_thread(const char* name) noexcept {
  ::prctl(PR_SET_NAME, name, 0, 0, 0);
  t_kind = std::strncmp(name, "hvz-", 4) == 0 ? 1 : 2;
}

}  // namespace tervik::intercept::bench
