// Checked mode: a record of which plugin holds how many references to every
// counted block, so that a release the record does not allow is refused
// before it touches the block, and so that a test or a report can ask who
// holds what. Off by default; switched on for the whole process before the
// core starts (HVCORE_CHECKED=1). Off, the reference paths test one flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/payload_block.h"

namespace hv::core {

// How a reference came back.
enum class RefVia : uint8_t {
  kCore,          // the core itself: the dispatcher for a delivery not kept, or its queue reference
  kDecrefRecord,  // a decref record sent through the event callback
  kDirect,        // a direct call of DvrCore::decRef
};
std::string_view viaName(RefVia via) noexcept;

namespace checked {

namespace detail {
extern std::atomic<bool> enabled;
}
// Whether checked mode is on: one relaxed load.
inline bool on() noexcept { return detail::enabled.load(std::memory_order_relaxed); }
// Before the core starts (and after it has gone, in tests): blocks made while
// it was off are not in the record.
void setEnabled(bool enabled) noexcept;
// HVCORE_CHECKED: "1" turns checked mode on.
inline constexpr const char* kVariable = "HVCORE_CHECKED";
bool settingOn(const char* value) noexcept;

// What the record knows of one block.
struct BlockView {
  bool known = false;        // live, or freed recently enough to be remembered
  bool freed = false;
  uint32_t blockSize = 0;    // payload and header
  uint32_t type = 0;         // the type word of the record it was made for
  unsigned sender = 0;       // plugin id of that record's sender
  bool searchResult = false;
  int64_t ageNs = 0;         // since it was made (freed: since it was freed)
  std::vector<std::pair<unsigned, uint32_t>> holders;  // plugin id, references (live blocks)
};

// A release (or take) the record did not allow.
struct Refusal {
  unsigned pluginId = 0;
  RefVia via = RefVia::kCore;
  bool take = false;         // an incRef rather than a release
  std::string why;           // "a second release", ...
  BlockView block;
};

// The calls below are made only while on(). Each takes the record's mutex,
// taken alone.

// A new block (no reference yet) for a record of `type` from `sender`.
void made(const char* payload, uint32_t blockSize, uint32_t type, unsigned sender, bool searchResult);
// A block freed without its last reference given back (one never queued).
void forget(const char* payload);
// Takes a reference for `pluginId`, counters included; false: refused and
// recorded, nothing touched.
bool take(const char* payload, unsigned pluginId, Refusal* refusal);
using Give = core::Give;
// Gives one back, counters included; kLast when it was the block's last (the
// caller retires the block). kRefused: recorded in `refusal`, nothing touched.
Give give(const char* payload, unsigned pluginId, RefVia via, Refusal* refusal);

// What one plugin holds.
struct Holding {
  unsigned pluginId = 0;
  uint32_t references = 0;
  uint64_t bytes = 0;        // of the blocks it holds (each block once)
  int64_t oldestAgeNs = 0;
  std::vector<uint32_t> types;  // type words of the blocks, each once, in ascending order
};
Holding holding(unsigned pluginId);
// Every holder with a reference, most bytes first.
std::vector<Holding> holders();

// Refusals so far, oldest first (the last 1,000 are kept), and their reset.
std::vector<Refusal> refusals();
void clearRefusals();
// Forgets every block and refusal: for a process that runs one core after
// another (the test kit), before the next starts. Blocks of an earlier core
// that a test freed itself would otherwise still count as held.
void forgetAll();
// Frees every block the record still knows as live, as if each holder had
// given its references back (counters included). Only once no plugin that
// could hold one is loaded: a process that hosts one core after another (the
// test kit) then leaves nothing for a leak checker.
void reclaimAll();

}  // namespace checked
}  // namespace hv::core
