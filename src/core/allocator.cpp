// The allocator settings of start-up (main thread, before any other thread
// runs) and the give-back of free heap (I/O thread, from the memory monitor).
#include "core/allocator.h"

#include "events/block_pool.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace hv::core {

void tuneAllocator() noexcept {
#ifdef __GLIBC__
  // Fixed values: setting them also stops glibc from raising both thresholds
  // on its own whenever a large mapped block is freed, after which blocks of
  // that size would come from the heap and the kept heap top would grow too.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimThreshold));
  // One arena for every thread: the free top of a thread's own arena is kept
  // up to the threshold and no give-back reaches it, so each producing plugin
  // thread could pin its own burst. Frames already cross threads (a plugin's
  // thread allocates, the dispatcher frees), so arenas per thread save no lock.
  mallopt(M_ARENA_MAX, 1);
#endif
}

std::size_t freeHeapBytes() noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  return mallinfo2().fordblks;
#elif defined(__GLIBC__)
  return static_cast<unsigned>(mallinfo().fordblks);
#else
  return 0;
#endif
}

bool trimFreeHeap() noexcept {
  // Recycled blocks waiting for the next record are free heap too: a burst's
  // blocks do not stay pinned past the next check.
  pool::drain();
#ifdef __GLIBC__
  if (freeHeapBytes() <= kKeptFreeHeap) return false;
  malloc_trim(0);
  return true;
#else
  return false;
#endif
}

}  // namespace hv::core
