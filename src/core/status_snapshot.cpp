// HvCoreStatus, the read-only snapshot of the core's figures for plugins
// (hvcore/status.h); any thread, lock-free, no allocation.
#include <hvcore/status.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/counters.h"
#include "core/dvrcore.h"

using namespace hv::core;

namespace {

uint32_t relaxed(const Counter& c) noexcept { return c.load(std::memory_order_relaxed); }

// The totals the status report moves from the interval counters: the moved
// part plus what has been counted since. Read again while the report is
// moving (a few instructions, once a minute), so that no count is seen twice
// or not at all; sequentially consistent, as the report's moves are.
void readTotals(CoreStatus& s) noexcept {
  const ReportedTotals& t = reportedTotals;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint32_t before = t.moving.load();
    s.throttledVideo = t.throttledVideo.load() + throttledVideo.load();
    s.throttledAudio = t.throttledAudio.load() + throttledAudio.load();
    s.searchRequests = t.searchRequests.load() + searchRequests.load();
    s.searchCancels = t.searchCancels.load() + searchCancels.load();
    s.searchResults = t.searchResults.load() + searchResults.load();
    s.searchResultBytes = t.searchResultBytes.load() + searchResultBytes.load();
    s.ipcRequests = t.ipcRequests.load() + ipcRequestCount.load();
    s.ipcResults = t.ipcResults.load() + ipcResultCount.load();
    s.ipcResultBytes = t.ipcResultBytes.load() + ipcResultBytes.load();
    if (before % 2 == 0 && t.moving.load() == before) return;
  }
}

}  // namespace

extern "C" int HvCoreStatus(CoreStatus* status) {
  if (status == nullptr || status->size < 8) return -1;
  CoreStatus s{};
  s.version = kCoreStatusVersion;
  s.queueDepth = relaxed(queueDepth);
  s.dispatched = relaxed(recordsDispatched);
  s.slowestDeliveryUs = relaxed(slowestDeliveryUs);
  s.slowestPluginId = relaxed(slowestDeliveryId);
  s.residentBytes = relaxed(memoryInUse);
  s.throttleLimitKiB = relaxed(throttleLimitKiB);
  const DvrCore* core = GetCore();
  s.throttling = core != nullptr && core->throttling.load(std::memory_order_relaxed) ? 1 : 0;
  s.lowMemory = relaxed(lowMemoryNow);
  s.lowMemoryEpisodes = relaxed(lowMemoryEpisodes);
  readTotals(s);
  for (unsigned id = 0; id < 256; ++id) {
    s.pluginCallUsPerSecond[id] = relaxed(pluginCallUsPerSecond[id]);
    s.pluginSlowestCallUs[id] = relaxed(pluginSlowestCallUs[id]);
    s.pluginRefusedReleases[id] = relaxed(pluginRefusedReleases[id]);
    s.pluginExceptions[id] = relaxed(pluginExceptions[id]);
    s.pluginStalls[id] = relaxed(pluginStalls[id]);
    s.pluginSlowEpisodes[id] = relaxed(pluginSlowEpisodes[id]);
  }
  s.size = std::min<uint32_t>(status->size, sizeof s);
  std::memcpy(status, &s, s.size);
  return 0;
}
