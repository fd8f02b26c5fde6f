// Allocator settings made once at start-up, before any other thread runs.
#pragma once

#include <cstddef>

namespace hv::core {

// Free memory at the top of a malloc arena that is kept instead of being given
// back to the kernel: payload blocks are freed and allocated again at the
// media rate, and each give-back makes the next copies fault the pages in anew.
inline constexpr std::size_t kHeapTrimThreshold = 4u << 20;
// Blocks at or above this size are mapped on their own and returned when freed;
// media payloads (64 KiB and a header) stay below it, on the heap.
inline constexpr std::size_t kMmapThreshold = 128u << 10;

// Applies the settings above (glibc only; elsewhere nothing changes). Blocks
// remain plain malloc/free.
void tuneAllocator() noexcept;

}  // namespace hv::core
