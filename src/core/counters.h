// Process-wide status counters: relaxed atomics, statistics only. The status
// report reads and clears the per-interval ones once a minute.
#pragma once

#include <atomic>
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

inline void bump(Counter& c, uint32_t n = 1) noexcept { c.fetch_add(n, std::memory_order_relaxed); }

}  // namespace hv::core
