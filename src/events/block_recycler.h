// The recycler in front of malloc for payload blocks of media size: a freed
// block waits, still hot in cache and already faulted in, for the next block
// of its size class. Any thread, lock-free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hv::core::recycler {

// Blocks (header included) above kSmallest and up to kLargest bytes are
// recycled, in size classes of an eighth of a power of two (at most 12.5 %
// rounding); others go straight to malloc and free.
inline constexpr std::size_t kSmallest = 4u << 10;
inline constexpr std::size_t kLargest = 1u << 20;
// Bounds on what waits: slots per class, and bytes over all classes.
inline constexpr std::size_t kSlotsPerClass = 64;
inline constexpr std::size_t kCachedBudget = 4u << 20;

// Memory for a block of `size` bytes: a waiting one of its class when there
// is one, else malloc's. Null without memory.
void* take(std::size_t size) noexcept;
// Gives back memory that take(size) returned, with the same size: it waits
// for reuse while its class and the budget have room, else it is freed.
void give(void* mem, std::size_t size) noexcept;

// Frees every waiting block (memory is short, or a test wants a clean start).
void releaseAll() noexcept;
// Bytes of waiting blocks, as allocated (rounded up to their class).
std::size_t cachedBytes() noexcept;

}  // namespace hv::core::recycler
