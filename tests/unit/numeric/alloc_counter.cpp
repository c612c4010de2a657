/*
 * Replaces the global operator new and delete with malloc and free, and counts allocations per
 * thread, so other threads don't disturb a measurement.
 */
#include "unit/numeric/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local long g_allocations = 0;
}

namespace morvanta::testing {
long AllocationCount() { return g_allocations; }
}  // namespace morvanta::testing

void* operator new(std::size_t n) {
  ++g_allocations;
  // malloc(0) may return null, which would look like a failure here.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
