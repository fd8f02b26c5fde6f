// Replaces the global operator new and delete of the test program to count
// allocations per thread. Kept out of the tests' own file so that the
// compiler does not pair an inlined new with free.
#include "ipc/allocation_count.h"

#include <cstdlib>
#include <new>

namespace {
thread_local unsigned long allocations = 0;
}

unsigned long ipctest::allocationsOnThisThread() noexcept { return allocations; }

void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
