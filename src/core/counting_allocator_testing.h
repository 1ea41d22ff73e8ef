// Replaces the global allocation functions with versions that count every
// heap allocation, for tests and benchmarks that measure allocations.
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

namespace kavex::testing {

inline std::atomic<long> g_heap_allocations{0};

// The number of heap allocations made by this binary so far.
inline long heap_allocations() { return g_heap_allocations.load(std::memory_order_relaxed); }

}  // namespace kavex::testing

// g++ cannot see that these deletes pair with the malloc-based news.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  kavex::testing::g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

#endif  // KAVEX_CORE_COUNTING_ALLOCATOR_TESTING_H_
