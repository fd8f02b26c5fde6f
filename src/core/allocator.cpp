// The allocator settings of start-up; main thread, before any other thread runs.
#include "core/allocator.h"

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
#endif
}

}  // namespace hv::core
