// Counted payload blocks: the core's own copy of a queued record's payload,
// shared by every holder of a reference and freed by the last one.
//
// A block is one malloc'd piece (recycled through the block pool when its
// size is one the pool keeps): an 8-byte header, then the payload. Plugins
// only ever see and pass back the payload pointer; the header sits 8 bytes
// before it. Every block and every reference is counted in hvmem::stats.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hv::core {

struct BlockHeader {
  uint32_t blockSize;              // payload length + header
  std::atomic<uint32_t> refCount;  // references held; 0 only while being made
};
inline constexpr std::size_t kBlockHeaderSize = 8;
static_assert(sizeof(BlockHeader) == kBlockHeaderSize);
static_assert(offsetof(BlockHeader, refCount) == 4);

inline BlockHeader* headerOf(const char* payload) noexcept {
  return reinterpret_cast<BlockHeader*>(const_cast<char*>(payload) - kBlockHeaderSize);
}

// A new counted block holding a copy of `length` bytes at `src`, with no
// reference yet, already counted in `blocks` and `bytes`. Null when there is
// nothing to copy or no memory; the record then travels without payload.
char* makeBlock(const char* src, uint32_t length) noexcept;

// Adds one reference held by `pluginId` (below 256).
void takeRef(const char* payload, unsigned pluginId) noexcept;

// Removes one reference held by `pluginId`; true when it was the last one.
// The caller then retires the block.
bool giveRef(const char* payload, unsigned pluginId) noexcept;

// Takes a block out of the counts; the caller frees it afterwards.
void uncountBlock(const char* payload) noexcept;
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
