// The block pool: per size class, a bounded ring of free blocks in which any
// thread puts and takes without a lock (sequence numbers per slot, so that no
// block is handed out twice and 32-bit targets need no double-width compare
// and swap). A ring that is full or empty, or a slot another thread is still
// filling, sends the caller to free() or malloc() instead: nobody waits here.
// Before all that, retired blocks wait in a small array of slots, each swapped
// atomically, so that every block leaves it exactly once.
#include "events/block_pool.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "core/sanitizers.h"

namespace hv::core::pool {
namespace {

#ifdef HV_ADDRESS_SANITIZER
constexpr bool kRetiring = false;
#else
constexpr bool kRetiring = true;
#endif

#if defined(HV_ADDRESS_SANITIZER) || !defined(__GLIBC__)
// Under an address sanitizer (gcc's or clang's, hardware-assisted or not)
// every block is its own exact allocation, so that an overrun past a block's
// size and a use after its release are caught.
// Elsewhere than glibc the pool is left out too: it checks each block's real
// size before keeping it.
constexpr bool kBuiltIn = false;
#else
constexpr bool kBuiltIn = true;
#endif

constexpr std::size_t kSmallest = 64;  // class 0: up to 64 bytes
constexpr unsigned kStepsLog2 = 4;  // sixteen classes per doubling
constexpr unsigned kStepsPerDoubling = 1u << kStepsLog2;
constexpr std::size_t kSlots = 32;  // per class, a power of two

// Class of a size above 64 bytes: sixteen classes per doubling, so a block
// is at most a sixteenth of its size larger than asked for.
constexpr unsigned classOf(std::size_t size) noexcept {
  if (size <= kSmallest) return 0;
  const unsigned p = static_cast<unsigned>(std::bit_width(size - 1)) - 1;  // 2^p < size <= 2^(p+1)
  const std::size_t step = std::size_t{1} << (p - kStepsLog2);
  const std::size_t index = (size - (std::size_t{1} << p) + step - 1) / step;  // 1..16
  return 1 + (p - 6) * kStepsPerDoubling + static_cast<unsigned>(index - 1);
}

constexpr std::size_t sizeOfClass(unsigned c) noexcept {
  if (c == 0) return kSmallest;
  const unsigned p = 6 + (c - 1) / kStepsPerDoubling;
  const std::size_t index = (c - 1) % kStepsPerDoubling + 1;
  return (std::size_t{1} << p) + index * (std::size_t{1} << (p - kStepsLog2));
}

constexpr unsigned kClasses = classOf(kLargestPooled) + 1;
static_assert(sizeOfClass(classOf(kLargestPooled)) == kLargestPooled);
static_assert(classOf(65) == 1 && sizeOfClass(1) == 68 && classOf(68) == 1 && classOf(69) == 2);
static_assert(classOf(1032) == classOf(1088) && sizeOfClass(classOf(1032)) == 1088);

// A slot's sequence number is stored less its index, so that the rings start
// ready in zero-initialised storage: slot i expects position i first.
struct Slot {
  std::atomic<uint32_t> sequence;
  void* block;
};

struct Ring {
  alignas(64) std::atomic<uint32_t> putAt;
  alignas(64) std::atomic<uint32_t> takeAt;
  Slot slots[kSlots];

  // A hint without ordering: a give that finds the ring full frees at once.
  bool looksFull() const noexcept {
    return putAt.load(std::memory_order_relaxed) - takeAt.load(std::memory_order_relaxed) >= kSlots;
  }

  bool put(void* block) noexcept {
    uint32_t pos = putAt.load(std::memory_order_relaxed);
    for (;;) {
      Slot& s = slots[pos & (kSlots - 1)];
      const uint32_t seq = s.sequence.load(std::memory_order_acquire) + (pos & (kSlots - 1));
      const auto ahead = static_cast<int32_t>(seq - pos);
      if (ahead == 0) {
        if (putAt.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          s.block = block;
          s.sequence.store(pos + 1 - (pos & (kSlots - 1)), std::memory_order_release);
          return true;
        }
      } else if (ahead < 0) {
        return false;  // full, or a take of this slot still finishing
      } else {
        pos = putAt.load(std::memory_order_relaxed);
      }
    }
  }

  void* take() noexcept {
    uint32_t pos = takeAt.load(std::memory_order_relaxed);
    for (;;) {
      Slot& s = slots[pos & (kSlots - 1)];
      const uint32_t seq = s.sequence.load(std::memory_order_acquire) + (pos & (kSlots - 1));
      const auto ahead = static_cast<int32_t>(seq - (pos + 1));
      if (ahead == 0) {
        if (takeAt.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          void* block = s.block;
          s.sequence.store(pos + kSlots - (pos & (kSlots - 1)), std::memory_order_release);
          return block;
        }
      } else if (ahead < 0) {
        return nullptr;  // empty, or a put to this slot still finishing
      } else {
        pos = takeAt.load(std::memory_order_relaxed);
      }
    }
  }
};

constinit Ring rings[kClasses]{};
constinit std::atomic<std::size_t> pooled{0};  // bytes waiting in the rings
constinit std::atomic<bool> enabled{false};

// The retired blocks, oldest at retiredNext (modulo the count). The cursor
// moves without a read-modify-write: two threads retiring at once may pick
// the same slot, and each then takes out what was there before it, so that no
// block is lost or given twice; the slot the cursor skipped keeps its block
// a round longer.
static_assert(kRetiredKept != 0 && (kRetiredKept & (kRetiredKept - 1)) == 0, "a power of two: the cursor wraps");
constinit std::atomic<void*> retired[kRetiredKept]{};
constinit std::atomic<uint32_t> retiredNext{0};
// The last block retired of those over kLargestRetiredSmall: a second one
// that size would pin too much.
constinit std::atomic<void*> retiredLarge{nullptr};

// A waiting block's size travels in its first word, with the block.
uint32_t retiredSize(const void* block) noexcept {
  uint32_t size;
  std::memcpy(&size, block, sizeof size);
  return size;
}

bool keptSize(std::size_t blockSize) noexcept { return kBuiltIn && blockSize <= kLargestPooled; }

std::size_t usableSize(void* block) noexcept {
#ifdef __GLIBC__
  return malloc_usable_size(block);
#else
  (void)block;
  return 0;
#endif
}

}  // namespace

std::size_t capacityFor(std::size_t blockSize) noexcept {
  return keptSize(blockSize) && enabled.load(std::memory_order_relaxed) ? sizeOfClass(classOf(blockSize))
                                                                         : blockSize;
}

void* take(std::size_t blockSize) noexcept {
  if (keptSize(blockSize) && enabled.load(std::memory_order_relaxed)) {
    const unsigned c = classOf(blockSize);
    if (void* block = rings[c].take()) {
      pooled.fetch_sub(sizeOfClass(c), std::memory_order_relaxed);
      return block;
    }
    return std::malloc(sizeOfClass(c));
  }
  return std::malloc(blockSize);
}

void give(void* block, std::size_t blockSize) noexcept {
  if (block == nullptr) return;
  if (keptSize(blockSize) && enabled.load(std::memory_order_relaxed)) {
    const unsigned c = classOf(blockSize);
    const std::size_t size = sizeOfClass(c);
    // A block made while the pool was off has its exact size and is not
    // kept: only one that fits every request of the class is.
    if (!rings[c].looksFull() && usableSize(block) >= size) {
      // Room is claimed before the block goes in, so the total never passes
      // the cap, even for a moment.
      if (pooled.fetch_add(size, std::memory_order_relaxed) + size <= kPoolBytes && rings[c].put(block)) return;
      pooled.fetch_sub(size, std::memory_order_relaxed);
    }
  }
  std::free(block);
}

void retire(void* block, std::size_t blockSize) noexcept {
  if (!kRetiring || block == nullptr || blockSize > kLargestRetired) return give(block, blockSize);
  const auto size = static_cast<uint32_t>(blockSize);
  std::memcpy(block, &size, sizeof size);
  std::atomic<void*>* slot = &retiredLarge;
  if (blockSize <= kLargestRetiredSmall) {
    const uint32_t at = retiredNext.load(std::memory_order_relaxed);
    retiredNext.store(at + 1, std::memory_order_relaxed);
    slot = &retired[at % kRetiredKept];
  }
  // acq_rel: whoever takes this block out sees the size just written and
  // whatever the retiring thread wrote before, and frees or pools it after.
  if (void* oldest = slot->exchange(block, std::memory_order_acq_rel)) give(oldest, retiredSize(oldest));
}

std::size_t drain() noexcept {
  std::size_t freed = 0;
  auto freeRetired = [&freed](std::atomic<void*>& slot) {
    if (void* block = slot.exchange(nullptr, std::memory_order_acq_rel)) {
      freed += retiredSize(block);
      std::free(block);
    }
  };
  freeRetired(retiredLarge);
  for (auto& slot : retired) freeRetired(slot);
  for (unsigned c = 0; c < kClasses; ++c) {
    while (void* block = rings[c].take()) {
      pooled.fetch_sub(sizeOfClass(c), std::memory_order_relaxed);
      freed += sizeOfClass(c);
      std::free(block);
    }
  }
  return freed;
}

std::size_t pooledBytes() noexcept { return pooled.load(std::memory_order_relaxed); }

void setEnabled(bool on) noexcept { enabled.store(kBuiltIn && on, std::memory_order_relaxed); }

bool enabledNow() noexcept { return enabled.load(std::memory_order_relaxed); }

}  // namespace hv::core::pool
