// The exported reference operations on counted payload blocks. Taking and
// giving back a reference is two atomic additions; the last release touches
// the search registry only while some search result is pending.
#include "core/dvrcore.h"
#include "events/payload_block.h"

void DvrCore::incRef(const char* data, unsigned pluginId) {
  if (data == nullptr) return;
  hv::core::takeRef(data, pluginId);
}

int DvrCore::decRef(const char* data, unsigned pluginId) {
  if (data == nullptr) return 0;
  if (!hv::core::giveRef(data, pluginId)) return 0;
  hv::core::uncountBlock(data);
  // Wake the search thread pacing on this payload before the memory goes back
  // to the allocator: once freed, the same address may be handed out for
  // another search's result and must not be mistaken for this one. A pending
  // result is counted before its block is queued, so with none counted this
  // block is nobody's pending result and the registry's locks are skipped.
  if (searchHandler.hasPendingResults()) searchHandler.releasePayload(data);
  hv::core::freeBlock(data);
  return 0;
}
