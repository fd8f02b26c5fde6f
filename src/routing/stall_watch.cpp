// The stall watch: on the I/O thread's monitor tick, the dispatcher's current
// plugin call (one word it stores before each delivery) and the queue behind
// it; a Warning names the plugin when one call lasts too long or the queue
// grows too deep, and another when the call returns.
#include "core/counters.h"
#include "core/dvrcore.h"
#include "core/readings.h"
#include "log/log.h"
#include "plugins/plugin.h"
#include "plugins/plugin_set.h"
#include "routing/dispatcher.h"

using namespace hv::core;
using std::chrono::steady_clock;

namespace {

struct Depth {
  std::size_t records = 0;
  uint64_t bytes = 0;
};

// The queue as the intake and the dispatcher publish it, never through its
// lock: the I/O thread also serves the parent's socket, and must not wait for
// whoever holds the queue. The two figures may be a record apart.
Depth publishedDepth() {
  return {queueDepth.load(std::memory_order_relaxed), queueBytes.load(std::memory_order_relaxed)};
}

// "32:StorePI" and the entry point the dispatcher called for the word's record.
struct CallName {
  std::string plugin;
  const char* entryPoint;
};

CallName callName(const DvrCore& core, uint32_t word) {
  const unsigned id = word & 0xFFu;
  const auto p = pluginFor(core, id);
  CallName n{pluginLabel(id), "OnEvent"};
  if (p) n.entryPoint = p->deliveryEntry((word & 0x100u) != 0);
  return n;
}

int64_t msSince(steady_clock::time_point since, steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

}  // namespace

void DvrCore::watchDispatcher() {
  StallWatch& w = stallWatch;
  const uint32_t word = dispatcherCall.load(std::memory_order_relaxed);
  const auto now = systemReadings.steadyNow();
  if (word != w.word) {
    if (w.episode) {
      const CallName n = callName(*this, w.word);
      logSev<Warning>("{} returned from {} after {} ms; the queue peaked at {} records ({})", n.plugin,
                      n.entryPoint, msSince(w.since, now), w.peakRecords,
                      formatSize(static_cast<int64_t>(w.peakBytes)));
    }
    w = StallWatch{word, now, false, 0, 0};
    return;
  }
  if (word == kOutsidePlugins) return;
  const Depth d = publishedDepth();
  if (d.records > w.peakRecords) w.peakRecords = d.records;
  if (d.bytes > w.peakBytes) w.peakBytes = d.bytes;
  if (w.episode) return;
  if (now - w.since < kStallTime && d.records <= kStallRecords && d.bytes <= kStallBytes) return;
  w.episode = true;
  const CallName n = callName(*this, word);
  logSev<Warning>("{} has been in {} for {} ms with {} records ({}) queued behind it", n.plugin, n.entryPoint,
                  msSince(w.since, now), d.records, formatSize(static_cast<int64_t>(d.bytes)));
}
