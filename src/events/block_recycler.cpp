// The payload block recycler: per size class a fixed row of slots, each
// empty or holding one waiting block; any thread, lock-free.
#include "events/block_recycler.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define HV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define HV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define HV_POISON(p, n) ((void)(p), (void)(n))
#define HV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace hv::core::recycler {
namespace {

constexpr unsigned kStepsPerPower = 8;
constexpr unsigned kFirstPower = std::bit_width(kSmallest) - 1;  // classes start above 2^kFirstPower
constexpr unsigned kLastPower = std::bit_width(kLargest) - 2;    // and end at 2^(kLastPower + 1)
constexpr unsigned kClasses = (kLastPower - kFirstPower + 1) * kStepsPerPower;
static_assert(std::has_single_bit(kSmallest) && std::has_single_bit(kLargest));

struct SizeClass {
  unsigned index;
  std::size_t bytes;  // what each block of the class is allocated with
};

// Above 2^p and up to 2^(p+1), the class is the size rounded up to a multiple
// of 2^p / 8. Only for kSmallest < size <= kLargest.
SizeClass classOf(std::size_t size) noexcept {
  const unsigned power = std::bit_width(size - 1) - 1;
  const unsigned shift = power - 3;
  const std::size_t steps = (size + (std::size_t{1} << shift) - 1) >> shift;  // 9..16
  return {(power - kFirstPower) * kStepsPerPower + static_cast<unsigned>(steps - kStepsPerPower - 1),
          steps << shift};
}

std::size_t classBytes(unsigned index) noexcept {
  return std::size_t{kStepsPerPower + 1 + index % kStepsPerPower} << (kFirstPower + index / kStepsPerPower - 3);
}

bool recycled(std::size_t size) noexcept { return size > kSmallest && size <= kLargest; }

// A slot is handed over whole by one atomic exchange, so a block is never
// seen by two takers and no tag against reuse (ABA) is needed. Blocks are
// written before they are given: release on the way in, acquire out.
std::array<std::array<std::atomic<void*>, kSlotsPerClass>, kClasses> slots{};
// Reserved before a block goes into a slot, so it never exceeds the budget.
std::atomic<std::size_t> cached{0};

}  // namespace

void* take(std::size_t size) noexcept {
  if (!recycled(size)) return std::malloc(size);
  const SizeClass c = classOf(size);
  // Lowest slots first, as give fills them: a short queue keeps cycling the
  // same few blocks.
  for (auto& slot : slots[c.index]) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (void* mem = slot.exchange(nullptr, std::memory_order_acquire)) {
      cached.fetch_sub(c.bytes, std::memory_order_relaxed);
      HV_UNPOISON(mem, c.bytes);
      return mem;
    }
  }
  return std::malloc(c.bytes);
}

void give(void* mem, std::size_t size) noexcept {
  if (mem == nullptr) return;
  if (!recycled(size)) {
    std::free(mem);
    return;
  }
  const SizeClass c = classOf(size);
  if (cached.fetch_add(c.bytes, std::memory_order_relaxed) + c.bytes <= kCachedBudget) {
    // Dead to every former holder: under the address sanitizer a touch of a
    // waiting block is reported like a touch of freed memory.
    HV_POISON(mem, c.bytes);
    for (auto& slot : slots[c.index]) {
      void* empty = nullptr;
      if (slot.load(std::memory_order_relaxed) == nullptr &&
          slot.compare_exchange_strong(empty, mem, std::memory_order_release, std::memory_order_relaxed)) {
        return;
      }
    }
    HV_UNPOISON(mem, c.bytes);
  }
  cached.fetch_sub(c.bytes, std::memory_order_relaxed);
  std::free(mem);
}

void releaseAll() noexcept {
  for (unsigned i = 0; i < kClasses; ++i) {
    const std::size_t bytes = classBytes(i);
    for (auto& slot : slots[i]) {
      if (void* mem = slot.exchange(nullptr, std::memory_order_acquire)) {
        cached.fetch_sub(bytes, std::memory_order_relaxed);
        HV_UNPOISON(mem, bytes);
        std::free(mem);
      }
    }
  }
}

std::size_t cachedBytes() noexcept { return cached.load(std::memory_order_relaxed); }

}  // namespace hv::core::recycler
