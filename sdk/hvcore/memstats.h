// hvcore plugin SDK: event-memory statistics.
//
// The core copies every queued payload into a counted block of its own. The
// exported object hvmem::stats tells how many of those blocks are alive, how
// many bytes they take and which plugin holds how many references to them.
// Plugins may read it from any thread; only the core writes it. Every change is
// an atomic read-modify-write, so a reader sees each counter whole but the three
// of them are not a consistent snapshot.
//
// The layout is shared with separately built plugins and fixed on every target:
// 1160 bytes, counters at offsets 0, 68 and 136.
//
// This header depends on the C++ standard library only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hvmem {

struct Stats {
  std::atomic<uint32_t> blocks;      // live counted blocks
  uint8_t reserved0[64];             // always zero
  std::atomic<uint32_t> bytes;       // sum of the live blocks' sizes, headers included
  uint8_t reserved1[64];             // always zero
  std::atomic<uint32_t> refs[256];   // references held, by plugin id; 0 is the core
};

static_assert(std::atomic<uint32_t>::is_always_lock_free, "counters must be plain 32-bit words");
static_assert(sizeof(std::atomic<uint32_t>) == 4);
static_assert(sizeof(Stats) == 1160);
static_assert(offsetof(Stats, blocks) == 0);
static_assert(offsetof(Stats, bytes) == 68);
static_assert(offsetof(Stats, refs) == 136);

// Zero before main() runs; lives for the whole process.
extern Stats stats;

}  // namespace hvmem
