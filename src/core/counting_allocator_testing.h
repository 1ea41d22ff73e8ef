// Replaces the global allocation functions with versions that count every
// heap allocation and the bytes they hold (as malloc_usable_size reports
// them), for tests and benchmarks that measure allocations and memory.
//
// Include it in exactly one source file of a test or benchmark binary of its
// own: the replacements are definitions, and they apply to the whole binary.
//
// Thread-safety: safe for concurrent use (the count is atomic).
#ifndef KAVEX_CORE_COUNTING_ALLOCATOR_TESTING_H_
#define KAVEX_CORE_COUNTING_ALLOCATOR_TESTING_H_

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <malloc.h>

namespace kavex::testing {

inline std::atomic<long> g_heap_allocations{0};

// The number of heap allocations made by this binary so far.
inline long heap_allocations() { return g_heap_allocations.load(std::memory_order_relaxed); }

inline std::atomic<long> g_heap_live_bytes{0};
inline std::atomic<long> g_heap_peak_bytes{0};

// The bytes held by live allocations of operator new.
inline long heap_live_bytes() { return g_heap_live_bytes.load(std::memory_order_relaxed); }
// The most heap_live_bytes() has been since the last reset_heap_peak().
inline long heap_peak_bytes() { return g_heap_peak_bytes.load(std::memory_order_relaxed); }
inline void reset_heap_peak() { g_heap_peak_bytes.store(heap_live_bytes(), std::memory_order_relaxed); }

inline void count_heap_bytes(void* p) {
  const long size = static_cast<long>(malloc_usable_size(p));
  const long live = g_heap_live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  long peak = g_heap_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_heap_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

inline void uncount_heap_bytes(void* p) {
  if (p != nullptr) {
    g_heap_live_bytes.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
}

}  // namespace kavex::testing

// g++ cannot see that these deletes pair with the malloc-based news.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  kavex::testing::g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    kavex::testing::count_heap_bytes(p);
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  kavex::testing::uncount_heap_bytes(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

#endif  // KAVEX_CORE_COUNTING_ALLOCATOR_TESTING_H_
