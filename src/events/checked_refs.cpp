// The checked-mode record of block holders; any thread, under one mutex that
// is taken alone (nothing is logged or called while it is held).
#include "events/checked_refs.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <unordered_map>

#include <hvcore/memstats.h>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "events/payload_block.h"

namespace hv::core {

// "?" covers a value outside the listed enumerators.
std::string_view viaName(RefVia via) noexcept {
  switch (via) {
    case RefVia::kCore: return "the core's release of a delivery not kept";
    case RefVia::kDecrefRecord: return "decref record";
    case RefVia::kDirect: return "direct decRef";
  }
  return "?";
}

namespace checked {

namespace detail {
std::atomic<bool> enabled{false};
}

namespace {

// The steady clock keeps computed ages from going negative when the wall clock is changed.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An entry stays at zero references, so a further release by that plugin is reported as a second
// release rather than as holding nothing.
struct Holder {
  unsigned pluginId;
  uint32_t references;  // 0: held once and gave everything back
};

struct Block {
  uint32_t blockSize;
  uint32_t type;
  unsigned sender;
  bool searchResult;
  int64_t madeNs;
  std::vector<Holder> holders;
};

// Keeps a block's details after its last release, so a late take or give on the same pointer can
// be described.
struct Freed {
  const char* payload;
  Block block;
  int64_t freedNs;
};

// Older freed entries are dropped past this count, so a pointer freed longer ago is reported only
// as not a live block.
constexpr std::size_t kFreedRemembered = 4096;
constexpr std::size_t kRefusalsKept = 1000;

struct Record {
  Mutex mutex;
  std::unordered_map<const char*, Block> live GUARDED_BY(mutex);
  std::deque<Freed> freed GUARDED_BY(mutex);  // newest last
  std::deque<Refusal> refusals GUARDED_BY(mutex);
};

Record& record() {
  static Record r;
  return r;
}

// Age runs from sinceNs, which callers pass as the creation time for live blocks and the freeing
// time for freed ones. Holders are listed only for live blocks, and only those with references
// left.
BlockView viewOf(const Block& b, int64_t sinceNs, bool freed) {
  BlockView v;
  v.known = true;
  v.freed = freed;
  v.blockSize = b.blockSize;
  v.type = b.type;
  v.sender = b.sender;
  v.searchResult = b.searchResult;
  v.ageNs = nowNs() - sinceNs;
  if (!freed) {
    for (const Holder& h : b.holders) {
      if (h.references != 0) v.holders.emplace_back(h.pluginId, h.references);
    }
  }
  return v;
}

Holder* holderOf(Block& b, unsigned pluginId) {
  for (Holder& h : b.holders) {
    if (h.pluginId == pluginId) return &h;
  }
  return nullptr;
}

// Fills `refusal` for a pointer that is no live block; under the mutex.
void refuseUnknown(Record& r, const char* payload, Refusal& refusal) REQUIRES(r.mutex) {
  // Searched newest first, so when an address was freed, reused and freed again, the latest
  // freeing is reported.
  for (auto it = r.freed.rbegin(); it != r.freed.rend(); ++it) {
    if (it->payload != payload) continue;
    refusal.why = "its block was already freed";
    refusal.block = viewOf(it->block, it->freedNs, true);
    return;
  }
  refusal.why = "not a live block";
}

void keep(Record& r, const Refusal& refusal) REQUIRES(r.mutex) {
  if (r.refusals.size() == kRefusalsKept) r.refusals.pop_front();
  r.refusals.push_back(refusal);
}

}  // namespace

void setEnabled(bool enabled) noexcept { detail::enabled.store(enabled); }

bool settingOn(const char* value) noexcept { return value != nullptr && std::strcmp(value, "1") == 0; }

void made(const char* payload, uint32_t blockSize, uint32_t type, unsigned sender, bool searchResult) {
  Record& r = record();
  LockGuard lock(r.mutex);
  // Assignment replaces any entry already at this address, so the block starts with no holders.
  r.live[payload] = Block{blockSize, type, sender, searchResult, nowNs(), {}};
}

void forget(const char* payload) {
  Record& r = record();
  LockGuard lock(r.mutex);
  r.live.erase(payload);
}

// An unknown pointer is refused and kept without touching any count. A known one raises the
// plugin's entry, the header's refCount and the plugin's stat counter together.
bool take(const char* payload, unsigned pluginId, Refusal* refusal) {
  Record& r = record();
  LockGuard lock(r.mutex);
  auto it = r.live.find(payload);
  if (it == r.live.end()) {
    refusal->pluginId = pluginId;
    refusal->take = true;
    refuseUnknown(r, payload, *refusal);
    keep(r, *refusal);
    return false;
  }
  Block& b = it->second;
  if (Holder* h = holderOf(b, pluginId)) {
    ++h->references;
  } else {
    b.holders.push_back(Holder{pluginId, 1});
  }
  headerOf(payload)->refCount.fetch_add(1);
  hvmem::stats.refs[pluginId].fetch_add(1);
  return true;
}

Give give(const char* payload, unsigned pluginId, RefVia via, Refusal* refusal) {
  Record& r = record();
  LockGuard lock(r.mutex);
  auto it = r.live.find(payload);
  refusal->pluginId = pluginId;
  refusal->via = via;
  if (it == r.live.end()) {
    refuseUnknown(r, payload, *refusal);
    keep(r, *refusal);
    return Give::kRefused;
  }
  Block& b = it->second;
  Holder* h = holderOf(b, pluginId);
  // A plugin that took a block once and gave it once has zero references, so a second give is
  // refused as a second release.
  if (h == nullptr || h->references == 0) {
    refusal->why = h == nullptr ? "the plugin holds no reference to it" : "a second release";
    refusal->block = viewOf(b, b.madeNs, false);
    keep(r, *refusal);
    return Give::kRefused;
  }
  --h->references;
  hvmem::stats.refs[pluginId].fetch_sub(1);
  // fetch_sub returns the previous count, so only a previous 1 makes this the last reference. The
  // memory itself is not freed here.
  if (headerOf(payload)->refCount.fetch_sub(1) != 1) return Give::kGiven;
  if (r.freed.size() == kFreedRemembered) r.freed.pop_front();
  // The block is moved out before erase, so its history survives the removal of the live entry.
  r.freed.push_back(Freed{payload, std::move(b), nowNs()});
  r.live.erase(it);
  return Give::kLast;
}

// A plugin holding one 100-byte block with 3 references gives references 3 and bytes 100: bytes
// count each block once, not once per reference.
Holding holding(unsigned pluginId) {
  Holding result;
  result.pluginId = pluginId;
  Record& r = record();
  LockGuard lock(r.mutex);
  const int64_t now = nowNs();
  for (const auto& [payload, b] : r.live) {
    for (const Holder& h : b.holders) {
      if (h.pluginId != pluginId || h.references == 0) continue;
      result.references += h.references;
      result.bytes += b.blockSize;
      result.oldestAgeNs = std::max(result.oldestAgeNs, now - b.madeNs);
      if (std::find(result.types.begin(), result.types.end(), b.type) == result.types.end()) {
        result.types.push_back(b.type);
      }
    }
  }
  std::sort(result.types.begin(), result.types.end());
  return result;
}

// Ids are collected under the lock, then holding() locks again for each one. A plugin that let go
// in between comes back with zero references and is skipped. The result is sorted by bytes,
// largest first.
std::vector<Holding> holders() {
  std::vector<unsigned> ids;
  {
    Record& r = record();
    LockGuard lock(r.mutex);
    for (const auto& [payload, b] : r.live) {
      for (const Holder& h : b.holders) {
        if (h.references != 0 && std::find(ids.begin(), ids.end(), h.pluginId) == ids.end()) {
          ids.push_back(h.pluginId);
        }
      }
    }
  }
  std::vector<Holding> result;
  for (unsigned id : ids) {
    Holding h = holding(id);
    if (h.references != 0) result.push_back(std::move(h));
  }
  std::sort(result.begin(), result.end(), [](const Holding& a, const Holding& b) { return a.bytes > b.bytes; });
  return result;
}

std::vector<Refusal> refusals() {
  Record& r = record();
  LockGuard lock(r.mutex);
  // Returns a copy, which the caller reads without the lock.
  return {r.refusals.begin(), r.refusals.end()};
}

void clearRefusals() {
  Record& r = record();
  LockGuard lock(r.mutex);
  r.refusals.clear();
}

// Drops every record without freeing any block or adjusting any counter.
void forgetAll() {
  Record& r = record();
  LockGuard lock(r.mutex);
  r.live.clear();
  r.freed.clear();
  r.refusals.clear();
}

// Subtracts each holder's references from the stats, then uncounts and frees every live block
// whatever its header count. Reclaimed blocks do not enter the freed history.
void reclaimAll() {
  Record& r = record();
  LockGuard lock(r.mutex);
  for (const auto& [payload, block] : r.live) {
    for (const Holder& h : block.holders) hvmem::stats.refs[h.pluginId].fetch_sub(h.references);
    uncountBlock(payload);
    freeBlock(payload);
  }
  r.live.clear();
}

}  // namespace checked
}  // namespace hv::core
