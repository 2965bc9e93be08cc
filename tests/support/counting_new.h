#pragma once
// Replaces the program's global operator new with one that counts every
// allocation and remembers the largest size asked for, so a test or a bench
// can tell how many allocations a call made, or whether an announced size was
// allocated before it was checked. Include it in one source file of a program.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace lpa::test {
inline std::atomic<uint64_t> gAllocations{0};
inline std::atomic<size_t> gLargestAllocation{0};
}  // namespace lpa::test

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  lpa::test::gAllocations.fetch_add(1, std::memory_order_relaxed);
  size_t cur = lpa::test::gLargestAllocation.load(std::memory_order_relaxed);
  while (n > cur && !lpa::test::gLargestAllocation.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
