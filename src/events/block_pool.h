// Recycled payload blocks: a producer's thread makes a block and the
// dispatcher frees it, so with plain malloc/free every record takes the
// allocator's arena lock twice from two threads, which on several CPUs
// contend for it. Freed blocks of the sizes media records have wait here
// instead, one lock-free ring per size class, for the next block of their
// class. The pool is small (kPoolBytes in all, a few blocks a class) and the
// memory monitor empties it at each of its checks, so it never pins what a
// burst freed. On one CPU nothing contends and a producer's burst outruns any
// small pool: the pool is on only while the dispatcher may run on several.
// Blocks are still single malloc'd pieces: whatever takes one back with
// free() is right.
// In front of the pool, pool or not, the last few blocks retired wait whole
// (retire()): a second release soon after the first then finds the block it
// released, still marked retired, instead of memory the allocator or the next
// record owns (events/payload_block.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace hv::core::pool {

// Bytes the pool may hold in all.
inline constexpr std::size_t kPoolBytes = 1u << 20;
// The largest block size the pool keeps: a 64 KiB frame and its header fit.
inline constexpr std::size_t kLargestPooled = 96u << 10;

// The bytes to allocate for a block of `blockSize` bytes: while the pool is
// on and keeps that size, its class's size (every block of a class then fits
// every request of it, at most a sixteenth more than asked for); else
// `blockSize` itself.
std::size_t capacityFor(std::size_t blockSize) noexcept;

// A block of at least capacityFor(blockSize) bytes: a recycled one of its
// class, or a new one from malloc. Null when there is no memory.
void* take(std::size_t blockSize) noexcept;

// Gives back a block made for `blockSize`: into its class's ring while there
// is room and the block is as large as its class, else to free(). A block
// made while the pool was off may come back while it is on, and the other
// way round.
void give(void* block, std::size_t blockSize) noexcept;

// How many retired blocks of up to kLargestRetiredSmall bytes wait before
// give() gets them; of larger ones up to kLargestRetired, the last one waits.
// The small ones' bound keeps what waits within a core's cache: eight 64 KiB
// frames waiting pushed a stream of them out of it, measurably.
inline constexpr std::size_t kRetiredKept = 8;
inline constexpr std::size_t kLargestRetiredSmall = 16u << 10;
inline constexpr std::size_t kLargestRetired = kPoolBytes;

// Gives back a block whose last reference has gone: it waits, readable and
// untouched but for its first four bytes (where the pool keeps `blockSize`,
// as a payload block's header has it anyway), until kRetiredKept more of its
// kind have been retired (one, for a large block), and only then goes to
// give(). The pool hands a block out again only after that. Larger blocks
// than kLargestRetired go to give() at once; so do all under an address
// sanitizer, so that a use after release is reported as one.
void retire(void* block, std::size_t blockSize) noexcept;

// Frees every block waiting in the pool and every retired one; the bytes
// freed. Any thread.
std::size_t drain() noexcept;

// Bytes waiting in the pool now (retired blocks not included).
std::size_t pooledBytes() noexcept;

// On or off (off at first; always off under the address sanitizer and where
// the C library cannot tell a block's real size). Any thread, any time.
void setEnabled(bool enabled) noexcept;
bool enabledNow() noexcept;

}  // namespace hv::core::pool
