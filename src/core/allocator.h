// Allocator settings made once at start-up, before any other thread runs, and
// the give-back of free heap the memory monitor does once a second.
#pragma once

#include <cstddef>

namespace hv::core {

// Free memory at the top of a malloc arena that the allocator keeps on its own
// instead of giving it back to the kernel. Frames are freed and allocated again
// at the media rate, and a burst (a consumer that lagged, a search) frees tens
// of megabytes at once: given back at once, the next burst would fault every
// page in anew, which costs more than the copies. The monitor gives it back
// within a second instead (trimFreeHeap).
inline constexpr std::size_t kHeapTrimThreshold = 32u << 20;
// Free heap that stays after the monitor's give-back: room for steady traffic.
inline constexpr std::size_t kKeptFreeHeap = 4u << 20;
// Blocks at or above this size are mapped on their own and returned when freed;
// media payloads (64 KiB and a header) stay below it, on the heap.
inline constexpr std::size_t kMmapThreshold = 128u << 10;

// Applies the settings above and one malloc arena for all threads (glibc
// only; elsewhere nothing changes). Blocks stay malloc'd pieces, some of them
// recycled (events/block_pool.h).
void tuneAllocator() noexcept;

// Free bytes held in the allocator's arenas (glibc; 0 elsewhere).
std::size_t freeHeapBytes() noexcept;

// Empties the block pool (events/block_pool.h); then, when more than
// kKeptFreeHeap is free in the arenas, gives the free pages
// back to the kernel, wherever they lie in the heap; true when it did. Any
// thread; it takes each arena's lock in turn, so it runs once a second at most.
bool trimFreeHeap() noexcept;

}  // namespace hv::core
