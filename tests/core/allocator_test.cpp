// The allocator settings and the monitor's give-back of free heap, on the real
// allocator: a burst freed at once stays in the heap (the next burst reuses it
// without faulting pages in), and the give-back returns it to the kernel, also
// when another thread made it.
// A binary of its own: the settings are process-wide.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "core/allocator.h"
#include "core/memory_monitor.h"
#include "core/sanitizers.h"

namespace {

using namespace hv::core;

#if defined(HV_ADDRESS_SANITIZER) || defined(HV_THREAD_SANITIZER)
constexpr bool kOwnAllocator = true;  // the sanitizer's malloc, not glibc's
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(Allocator, ABurstStaysInTheHeapUntilTheGiveBack) {
#ifndef __GLIBC__
  GTEST_SKIP() << "the settings apply to glibc's allocator only";
#endif
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer replaces glibc's allocator";
  tuneAllocator();
  EXPECT_FALSE(trimFreeHeap()) << "nothing beyond the kept amount is free yet";

  // 16 MiB of frame-sized blocks made on a thread of their own, as a plugin's
  // thread makes frames, all freed here: below the trim threshold.
  constexpr std::size_t kBlock = 1032, kCount = (16u << 20) / kBlock;
  std::vector<char*> blocks(kCount);
  std::thread([&] {
    for (char*& b : blocks) {
      b = static_cast<char*>(std::malloc(kBlock));
      if (b == nullptr) std::abort();
      b[0] = b[kBlock - 1] = 1;  // resident
    }
  }).join();
  const unsigned peak = getHeapAlloc();
  for (char* b : blocks) std::free(b);
  const unsigned kept = getHeapAlloc();
  EXPECT_GT(freeHeapBytes(), 12u << 20);
  EXPECT_GT(kept + (4u << 20), peak) << "the freed burst was given back at once";

  const std::size_t freeBefore = freeHeapBytes();
  EXPECT_TRUE(trimFreeHeap());
  EXPECT_LT(freeHeapBytes() + (8u << 20), freeBefore) << "the allocator kept the burst";
#ifndef __mips__
  // The mips build is tested under qemu-user, which leaves the host's pages
  // in place when the program gives its pages back.
  const unsigned after = getHeapAlloc();
  EXPECT_LT(after + (8u << 20), kept) << "resident " << kept << " -> " << after;
#endif
}

}  // namespace
