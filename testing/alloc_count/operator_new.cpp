// The replacement of the global operator new behind testing/alloc_count.hpp. Built as an object library so
// that only the programs that ask for it get it.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "testing/alloc_count.hpp"

// The replacements below pair malloc with free on purpose; GCC cannot see that across the replaced operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> g_counted_threads{0};
thread_local std::uint64_t t_allocations = 0;
thread_local bool t_counted = false;

void count() noexcept {
  ++t_allocations;
  if (t_counted) g_counted_threads.fetch_add(1, std::memory_order_relaxed);
}

void* counted_alloc(std::size_t n) {
  count();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void* counted_aligned_alloc(std::size_t n, std::align_val_t a) {
  count();
  const auto al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) {
  return counted_alloc(n);
}
void* operator new[](std::size_t n) {
  return counted_alloc(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return counted_aligned_alloc(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_aligned_alloc(n, a);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace tervik::testing {

std::uint64_t allocations_on_this_thread() noexcept {
  return t_allocations;
}

void count_this_thread() noexcept {
  t_counted = true;
}

std::uint64_t allocations_on_counted_threads() noexcept {
  return g_counted_threads.load(std::memory_order_relaxed);
}

}  // namespace tervik::testing
