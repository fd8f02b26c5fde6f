// hvcore plugin SDK: a read-only snapshot of the core's own figures.
//
// A plugin that shows how the core is doing (a status page, a watchdog) reads
// the figures only the core has here: the dispatcher's queue and its slowest
// delivery, the memory monitor's reading, limit and low-memory episodes, the
// running totals of throttling, searches and parent traffic, each plugin's
// share of the dispatcher's time and its slowest call, and the faults the
// core has named each plugin for. What the core
// already publishes is not repeated: event-memory blocks and references per
// plugin are in hvcore/memstats.h, the plugin load records in the
// configuration document every plugin receives.
//
// Call HvCoreStatus from any thread of the plugin, as often as once a second
// or more; it takes no lock, allocates nothing and never calls a plugin. Each
// figure is read whole (relaxed atomic reads), but the figures are not taken
// at one instant. Totals count from the core's start and wrap at 2^32: take
// differences of two readings in unsigned arithmetic.
//
// Every field is a 32-bit word, so the layout is the same on every target
// (offsets asserted below); new fields are only ever appended.
//
// This header depends on the C++ standard library only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hv::core {

struct CoreStatus {
  uint32_t size;     // in: sizeof(CoreStatus) as the caller knows it; out: bytes filled
  uint32_t version;  // out: kCoreStatusVersion
  // ---- dispatcher ----
  uint32_t queueDepth;           // records waiting to be dispatched
  uint32_t dispatched;           // records the dispatcher has taken (total)
  uint32_t slowestDeliveryUs;    // the longest single OnEvent of the last whole second
  uint32_t slowestPluginId;      // whose delivery that was; 0 when there was none
  // ---- memory monitor ----
  uint32_t residentBytes;        // resident size at the last check (about once a second), at most 4 GiB - 1
  uint32_t throttleLimitKiB;     // live video and audio are dropped above it (KiB); 0 before the first check
  uint32_t throttling;           // 1 while the last reading was above the limit, else 0
  uint32_t lowMemory;            // 1 during a low-memory episode (alarmed at its start and end)
  uint32_t lowMemoryEpisodes;    // episodes begun (total)
  // ---- totals ----
  uint32_t throttledVideo;       // live video frames dropped by throttling
  uint32_t throttledAudio;       // live audio frames dropped by throttling
  uint32_t searchRequests;       // searches started
  uint32_t searchCancels;        // cancel requests
  uint32_t searchResults;        // stored results admitted
  uint32_t searchResultBytes;    // their payload bytes
  uint32_t ipcRequests;          // requests accepted for the parent
  uint32_t ipcResults;           // answers handed to plugins
  uint32_t ipcResultBytes;       // their bytes
  // ---- by plugin id (version 2) ----
  // The dispatcher's time in calls to each plugin over its last window of a
  // few seconds, in microseconds per second: 1,000,000 is all of its time.
  uint32_t pluginCallUsPerSecond[256];
  // Each plugin's slowest single delivery of about the last minute (us).
  uint32_t pluginSlowestCallUs[256];
  // ---- faults the core names, by plugin id (version 3; totals) ----
  // Releases (or incRefs) of a payload refused: a second release, and in
  // checked mode any release the holder record does not allow. Id 0 is the
  // core's own release, refused because a plugin gave its reference back too.
  uint32_t pluginRefusedReleases[256];
  // Exceptions that escaped the plugin's entry points or threads (after Load).
  uint32_t pluginExceptions[256];
  // Stalls: the dispatcher held over a second in one call, or the queue
  // behind it grown too deep ("has been in OnEvent for ...").
  uint32_t pluginStalls[256];
  // Slow episodes begun ("is slow: ...").
  uint32_t pluginSlowEpisodes[256];
};
inline constexpr uint32_t kCoreStatusVersion = 3;

static_assert(sizeof(CoreStatus) == 6224);
static_assert(offsetof(CoreStatus, size) == 0);
static_assert(offsetof(CoreStatus, version) == 4);
static_assert(offsetof(CoreStatus, queueDepth) == 8);
static_assert(offsetof(CoreStatus, slowestDeliveryUs) == 16);
static_assert(offsetof(CoreStatus, residentBytes) == 24);
static_assert(offsetof(CoreStatus, throttleLimitKiB) == 28);
static_assert(offsetof(CoreStatus, lowMemoryEpisodes) == 40);
static_assert(offsetof(CoreStatus, throttledVideo) == 44);
static_assert(offsetof(CoreStatus, searchRequests) == 52);
static_assert(offsetof(CoreStatus, ipcRequests) == 68);
static_assert(offsetof(CoreStatus, ipcResultBytes) == 76);
static_assert(offsetof(CoreStatus, pluginCallUsPerSecond) == 80);
static_assert(offsetof(CoreStatus, pluginSlowestCallUs) == 1104);
static_assert(offsetof(CoreStatus, pluginRefusedReleases) == 2128);
static_assert(offsetof(CoreStatus, pluginExceptions) == 3152);
static_assert(offsetof(CoreStatus, pluginStalls) == 4176);
static_assert(offsetof(CoreStatus, pluginSlowEpisodes) == 5200);

}  // namespace hv::core

// Fills `status` up to the smaller of status->size and the core's own
// sizeof(CoreStatus), and sets status->size to the bytes filled: a plugin built
// against an older header gets its own fields, a newer one sees from `size`
// which of its fields are valid. Returns 0, or -1 (nothing written) when
// `status` is null or its size is below 8. Resolved against the running core.
extern "C" int HvCoreStatus(hv::core::CoreStatus* status);
