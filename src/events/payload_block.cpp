// Counted payload blocks and the exported statistics; any thread, lock-free.
#include "events/payload_block.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <hvcore/memstats.h>

#include "events/block_pool.h"
#include "events/checked_refs.h"

namespace hvmem {
constinit Stats stats{};
}  // namespace hvmem

namespace hv::core {

char* makeBlock(const char* src, uint32_t length) noexcept {
  if (length == 0 || src == nullptr) return nullptr;
  // blockSize is a 32-bit word: a length it cannot hold gets no block, as if
  // the allocation had failed, instead of a short block overrun by the copy.
  if (length > UINT32_MAX - kBlockHeaderSize) return nullptr;
  const uint32_t size = length + kBlockHeaderSize;
  void* mem = pool::take(size);
  if (mem == nullptr) return nullptr;
  new (mem) BlockHeader{size, 0};
  hvmem::stats.blocks.fetch_add(1);
  hvmem::stats.bytes.fetch_add(size);
  char* payload = static_cast<char*>(mem) + kBlockHeaderSize;
  std::memcpy(payload, src, length);
  return payload;
}

void uncountBlock(const char* payload) noexcept {
  hvmem::stats.blocks.fetch_sub(1);
  hvmem::stats.bytes.fetch_sub(headerOf(payload)->blockSize);
}

PendingBlock::PendingBlock(const char* src, uint32_t length, uint32_t type, unsigned sender, bool searchResult)
    : payload_(makeBlock(src, length)) {
  if (payload_ != nullptr && checked::on()) [[unlikely]] {
    checked::made(payload_, headerOf(payload_)->blockSize, type, sender, searchResult);
  }
}

PendingBlock::~PendingBlock() {
  if (payload_ == nullptr) return;
  if (checked::on()) [[unlikely]] checked::forget(payload_);
  uncountBlock(payload_);
  freeBlock(payload_);
}

void retireBlock(const char* payload) noexcept {
  BlockHeader* header = headerOf(payload);
  header->refCount.store(kRetiredMark, std::memory_order_relaxed);
  pool::retire(header, header->blockSize);
}

void freeBlock(const char* payload) noexcept {
  BlockHeader* header = headerOf(payload);
  header->refCount.store(kRetiredMark, std::memory_order_relaxed);
  pool::give(header, header->blockSize);
}

}  // namespace hv::core
