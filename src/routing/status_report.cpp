// The status line written once a minute: the dispatcher's activity, throttled
// frames, IPC and search traffic, memory and the top holders of event buffers.
// Runs on the dispatcher (main) thread.
#include <atomic>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <hvcore/memstats.h>

#include "core/counters.h"
#include "core/dvrcore.h"
#include "core/readings.h"
#include "log/log.h"
#include "plugins/plugin.h"
#include "plugins/plugin_set.h"
#include "routing/dispatcher.h"

namespace hv::core {

namespace {

// The interval's count, cleared; added to the counter's total for the status
// snapshot. Sequentially consistent, like the snapshot's reads: the report
// runs once a minute, and `moving` brackets the moves in one order for both.
uint32_t takeCounter(Counter& c, Counter& total) noexcept {
  const uint32_t n = c.exchange(0);
  total.fetch_add(n);
  return n;
}

// "Core" for the core's own slot, the short name of the first listed plugin
// with this plugin id, or "unknown" once no listed plugin has it.
template <class Use>
void withHolderName(const DvrCore& core, unsigned slot, Use&& use) {
  if (slot == 0) return use(std::string_view("Core"));
  const auto plugin = pluginFor(core, slot);
  use(plugin ? std::string_view(plugin->shortName()) : std::string_view("unknown"));
}

}  // namespace

void statusReport(DvrCore& core, DispatchState& state) {
  const auto now = systemReadings.steadyNow();
  if (now - state.lastReport < kStatusPeriod) return;
  state.lastReport = now;

  // Read and cleared in one step each, so that nothing counted between the
  // reading and the clearing is lost.
  const unsigned events = std::exchange(state.eventsDispatched, 0);
  const unsigned idle = std::exchange(state.idleWaits, 0);
  const int64_t logUs = std::exchange(state.logTimeUs, 0);
  ++reportedTotals.moving;
  const uint32_t video = takeCounter(throttledVideo, reportedTotals.throttledVideo);
  const uint32_t audio = takeCounter(throttledAudio, reportedTotals.throttledAudio);
  const uint32_t ipcRequests = takeCounter(ipcRequestCount, reportedTotals.ipcRequests);
  const uint32_t ipcResults = takeCounter(ipcResultCount, reportedTotals.ipcResults);
  const uint32_t ipcBytes = takeCounter(ipcResultBytes, reportedTotals.ipcResultBytes);
  const uint32_t searches = takeCounter(searchRequests, reportedTotals.searchRequests);
  const uint32_t cancels = takeCounter(searchCancels, reportedTotals.searchCancels);
  const uint32_t results = takeCounter(searchResults, reportedTotals.searchResults);
  const uint32_t resultBytes = takeCounter(searchResultBytes, reportedTotals.searchResultBytes);
  ++reportedTotals.moving;
  const uint32_t inUse = memoryInUse.load(std::memory_order_relaxed);
  const uint32_t atLastReport = memoryInUseAtLastReport.exchange(inUse, std::memory_order_relaxed);

  // The line is built only when the core's own threshold lets it through.
  if (core.logLevel(0u) > Info) return;

  state.scratchText.clear();
  // Within the room the dispatcher's state reserved: no allocation.
  auto& top = state.scratchList;
  top.resize(kTopHolders);
  top.resize(hvmem::topHolders([](unsigned id) { return hvmem::stats.refs[id].load(std::memory_order_relaxed); },
                               top.data(), top.size()));
  const char* separator = "";
  for (const hvmem::Holder& holder : top) {
    withHolderName(core, holder.pluginId, [&, refs = holder.references](std::string_view name) {
      fmt::format_to(std::back_inserter(state.scratchText), getLoc(), "{}{} {:L}", separator, name, refs);
    });
    separator = ", ";
  }

  // Short texts (at most a few characters over ten): they stay in the
  // strings' inline storage.
  const std::string ipcSize = ::formatSize(ipcBytes);
  const std::string resultSize = ::formatSize(resultBytes);
  const std::string blockSize = ::formatSize(hvmem::stats.bytes.load(std::memory_order_relaxed));
  fmt::basic_memory_buffer<char, 64> memoryText;
  fmt::format_to(std::back_inserter(memoryText), "{}", ::formatSize(inUse));
  const int64_t change = static_cast<int64_t>(inUse) - static_cast<int64_t>(atLastReport);
  if (change != 0) fmt::format_to(std::back_inserter(memoryText), "{}{}", change > 0 ? " +" : " ", ::formatSize(change));

  logSev<Info>(
      "InQ:{:L} events:{:L} idle:{}s throttled[v:{:L} a:{:L}]"
      "\nltm:{:L}us ipc[r:{:L} p:{:L} d:{}] srch[r:{:L} c:{:L} p:{:L} d:{}] cDev:{}"
      "\nmemory[inuse:{}] refblks:{:L}({}) top: {}",
      state.queueLength, events, idle, video, audio, logUs, ipcRequests, ipcResults, ipcSize, searches, cancels,
      results, resultSize, deviceConfigCount.load(std::memory_order_relaxed),
      std::string_view(memoryText.data(), memoryText.size()), hvmem::stats.blocks.load(std::memory_order_relaxed),
      blockSize, std::string_view(state.scratchText));
}

}  // namespace hv::core
