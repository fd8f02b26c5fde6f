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

// A plugin id and the references it holds.
struct Holder {
  unsigned pluginId;
  uint32_t references;
};

// The top holders: of plugin ids 0..255, those whose countOf(id) is not zero,
// the `limit` largest, written to `out` largest first (the lower id first
// among equal counts); returns how many were written. countOf is asked once
// per id. Allocates nothing, so a report that runs in steady state can use it.
template <class CountOf>
std::size_t topHolders(CountOf countOf, Holder* out, std::size_t limit) {
  std::size_t n = 0;
  for (unsigned id = 0; id < 256; ++id) {
    const uint32_t count = countOf(id);
    if (count == 0) continue;
    // Ids come in ascending order, so an equal count goes after those held.
    std::size_t at = n;
    while (at > 0 && out[at - 1].references < count) --at;
    if (at == limit) continue;
    if (n < limit) ++n;
    for (std::size_t i = n - 1; i > at; --i) out[i] = out[i - 1];
    out[at] = Holder{id, count};
  }
  return n;
}

}  // namespace hvmem
