// Counted payload blocks: the core's own copy of a queued record's payload,
// shared by every holder of a reference and freed by the last one.
//
// A block is one malloc'd piece (recycled through the block pool when its
// size is one the pool keeps): an 8-byte header, then the payload. Plugins
// only ever see and pass back the payload pointer; the header sits 8 bytes
// before it. Every block and every reference is counted in hvmem::stats.
//
// A retired block (its last reference gone) waits a little before its memory
// is reused or freed (block_pool.h), with kRetiredMark in its count. A take
// or a release finds the mark, or a count of 0 (a block no record holds yet),
// in the count it changes anyway: such a call puts the count back and is
// refused, so a second release soon after the first cannot free a block twice
// nor take a reference another holder still needs from the next record that
// gets the memory. A release after the block was reused, or freed, is beyond
// this check: checked mode (checked_refs.h) catches every one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <hvcore/memstats.h>

namespace hv::core {

struct BlockHeader {
  uint32_t blockSize;              // payload length + header
  std::atomic<uint32_t> refCount;  // references held; 0 only while being made
};
inline constexpr std::size_t kBlockHeaderSize = 8;
static_assert(sizeof(BlockHeader) == kBlockHeaderSize);
static_assert(offsetof(BlockHeader, blockSize) == 0, "where the pool keeps a retired block's size");
static_assert(offsetof(BlockHeader, refCount) == 4);

// A live block's count stays below kMostRefs (2^31 references would not fit
// in a 32-bit address space). The mark is far above it and far below 2^32,
// so that stray takes and releases on a retired block never make it a live
// count.
inline constexpr uint32_t kMostRefs = 0x7fffffffu;
inline constexpr uint32_t kRetiredMark = 0xdead0000u;
static_assert(kRetiredMark > kMostRefs);

// What a release did.
enum class Give : uint8_t {
  kRefused,  // not a live block's reference: nothing was touched
  kGiven,    // other references remain
  kLast,     // it was the last: the caller retires the block
};

inline BlockHeader* headerOf(const char* payload) noexcept {
  return reinterpret_cast<BlockHeader*>(const_cast<char*>(payload) - kBlockHeaderSize);
}

// A new counted block holding a copy of `length` bytes at `src`, with no
// reference yet, already counted in `blocks` and `bytes`. Null when there is
// nothing to copy or no memory; the record then travels without payload.
char* makeBlock(const char* src, uint32_t length) noexcept;

// Adds one reference held by `pluginId` (below 256). False, with nothing
// changed, when the block is retired.
//
// Inline, as both run for every delivery: the count's own read-modify-write
// tells whether the block is live, so the check costs one comparison; a
// refused call undoes its change, and the plugin's counter is touched only
// once the count has been accepted.
inline bool takeRef(const char* payload, unsigned pluginId) noexcept {
  std::atomic<uint32_t>& count = headerOf(payload)->refCount;
  if (count.fetch_add(1) >= kMostRefs) [[unlikely]] {
    count.fetch_sub(1);
    return false;
  }
  hvmem::stats.refs[pluginId].fetch_add(1);
  return true;
}

// Removes one reference held by `pluginId`; kRefused, with nothing changed,
// when the block holds none (retired, or not yet queued).
inline Give giveRef(const char* payload, unsigned pluginId) noexcept {
  std::atomic<uint32_t>& count = headerOf(payload)->refCount;
  const uint32_t before = count.fetch_sub(1);
  if (before - 1 >= kMostRefs - 1) [[unlikely]] {  // 0 (wraps round) or retired
    count.fetch_add(1);
    return Give::kRefused;
  }
  hvmem::stats.refs[pluginId].fetch_sub(1);
  return before == 1 ? Give::kLast : Give::kGiven;
}

// Takes a block out of the counts; the caller then frees or retires it.
void uncountBlock(const char* payload) noexcept;
// A block whose last reference has gone: marked and left to wait in the pool's
// retired slots, where a late release still finds the mark.
void retireBlock(const char* payload) noexcept;
// A block no plugin ever held a reference to (never queued, or reclaimed):
// marked and given straight back to the pool.
void freeBlock(const char* payload) noexcept;

// The temporary owner of a block that is not queued yet: a block still held
// here when the owner goes away (refused record, exception) never had a
// reference, so it is uncounted and freed directly. In checked mode the block
// enters the holder record as made for a record of `type` from `sender`.
class PendingBlock {
public:
  PendingBlock(const char* src, uint32_t length, uint32_t type, unsigned sender, bool searchResult);
  PendingBlock(const PendingBlock&) = delete;
  PendingBlock& operator=(const PendingBlock&) = delete;
  ~PendingBlock();

  const char* get() const noexcept { return payload_; }
  // The queued copy holds the block now.
  void release() noexcept { payload_ = nullptr; }

private:
  char* payload_;
};

}  // namespace hv::core
