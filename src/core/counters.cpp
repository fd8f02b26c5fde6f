// Definitions of the status counters; updated from any thread, read by the status report.
#include "core/counters.h"

namespace hv::core {

// Every counter starts at zero before any thread can bump it: atomics built from a constant at
// namespace scope are initialised before dynamic initialisation begins.
Counter deviceConfigCount{0};
Counter throttledVideo{0};
Counter throttledAudio{0};
Counter searchRequests{0};
Counter searchCancels{0};
Counter searchResults{0};
Counter searchResultBytes{0};
Counter ipcRequestCount{0};
Counter ipcResultCount{0};
Counter ipcResultBytes{0};
Counter memoryInUse{0};
Counter memoryInUseAtLastReport{0};
ReportedTotals reportedTotals;
Counter queueDepth{0};
// A size_t atomic rather than a 32-bit Counter, so the payload-byte total of a deep queue is not
// capped at 32 bits.
std::atomic<std::size_t> queueBytes{0};
Counter recordsDispatched{0};
Counter slowestDeliveryUs{0};
Counter slowestDeliveryId{0};
// Indexed by plugin id, one slot for each of the 256 ids; the empty braces start every slot at
// zero.
std::array<Counter, 256> pluginCallUsPerSecond{};
std::array<Counter, 256> pluginSlowestCallUs{};
std::array<Counter, 256> pluginRefusedReleases{};
std::array<Counter, 256> pluginExceptions{};
std::array<Counter, 256> pluginStalls{};
std::array<Counter, 256> pluginSlowEpisodes{};
Counter throttleLimitKiB{0};
Counter lowMemoryNow{0};
Counter lowMemoryEpisodes{0};

}  // namespace hv::core
