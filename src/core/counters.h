// Process-wide status counters: relaxed atomics, statistics only. The status
// report reads and clears the per-interval ones once a minute.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hv::core {

using Counter = std::atomic<uint32_t>;

extern Counter deviceConfigCount;  // sum of parseDeviceConfig results; never reset
extern Counter throttledVideo;     // live video dropped by throttling
extern Counter throttledAudio;     // live audio dropped by throttling
extern Counter searchRequests;     // searches started
extern Counter searchCancels;      // cancel requests
extern Counter searchResults;      // stored results admitted
extern Counter searchResultBytes;  // payload bytes of admitted results
extern Counter ipcRequestCount;    // requests accepted for the parent
extern Counter ipcResultCount;     // result packets handed to a plugin
extern Counter ipcResultBytes;     // bytes of those results
extern Counter memoryInUse;        // resident size at the last memory check; never reset
extern Counter memoryInUseAtLastReport;  // memoryInUse as the last status report saw it

// What the status report has taken from the per-interval counters above and
// cleared: with them, the status snapshot gives totals since the start.
// `moving` is odd while the report moves counts, so that a reader can tell a
// reading that saw a count in neither place (or in both).
struct ReportedTotals {
  Counter moving{0};
  Counter throttledVideo{0}, throttledAudio{0};
  Counter searchRequests{0}, searchCancels{0}, searchResults{0}, searchResultBytes{0};
  Counter ipcRequests{0}, ipcResults{0}, ipcResultBytes{0};
};
extern ReportedTotals reportedTotals;

// Published for the status snapshot, never reset.
// Under queueMutex, by the intake and the dispatcher:
extern Counter queueDepth;          // records in the queue after the last append or removal
// Their payload bytes, as of the same moment; counted afresh from a record
// that enters an empty queue, so that it cannot drift. Not a status figure:
// what the stall watch reads instead of taking the lock.
extern std::atomic<std::size_t> queueBytes;
// The dispatcher (main thread) alone:
extern Counter recordsDispatched;   // records taken from the queue
extern Counter slowestDeliveryUs;   // the longest delivery of the last whole second
extern Counter slowestDeliveryId;   // its plugin id
// By plugin id, once per window of the slow watch (routing/slow_watch.h):
extern std::array<Counter, 256> pluginCallUsPerSecond;  // time in its calls over the last window, us per second
extern std::array<Counter, 256> pluginSlowestCallUs;    // its slowest call of the last minute
// Faults the core names, by plugin id, counted where each is already handled
// (never on the normal path); never reset. See hvcore/status.h.
extern std::array<Counter, 256> pluginRefusedReleases;
extern std::array<Counter, 256> pluginExceptions;
extern std::array<Counter, 256> pluginStalls;
extern std::array<Counter, 256> pluginSlowEpisodes;
// The memory monitor (I/O thread):
extern Counter throttleLimitKiB;    // the limit of a machine with more than 4 GiB fits too
extern Counter lowMemoryNow;        // 1 during a low-memory episode
extern Counter lowMemoryEpisodes;   // episodes begun

inline void bump(Counter& c, uint32_t n = 1) noexcept { c.fetch_add(n, std::memory_order_relaxed); }
// The same for a counter with one writer thread: a plain load and store, no
// locked instruction on the dispatch path.
inline void bumpOwn(Counter& c) noexcept { c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

}  // namespace hv::core
