// The stall watch's tick; I/O thread only.
#include "routing/stall_watch.h"

#include "core/counters.h"
#include "core/readings.h"
#include "log/log.h"
#include "plugins/plugin.h"
#include "plugins/plugin_set.h"
#include "routing/dispatcher.h"

using std::chrono::steady_clock;

namespace hv::core {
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

CallName callName(uint32_t word) {
  const unsigned id = word & 0xFFu;
  const auto p = pluginFor(id);
  CallName n{pluginLabel(id), "OnEvent"};
  if (p) n.entryPoint = p->deliveryEntry((word & 0x100u) != 0);
  return n;
}

int64_t msSince(steady_clock::time_point since, steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

}  // namespace

void StallWatch::tick(uint32_t word) {
  const auto now = systemReadings.steadyNow();
  if (word != word_) {
    if (episode_) {
      const CallName n = callName(word_);
      logSev<Warning>("{} returned from {} after {} ms; the queue peaked at {} records ({})", n.plugin,
                      n.entryPoint, msSince(since_, now), peakRecords_,
                      ::formatSize(static_cast<int64_t>(peakBytes_)));
    }
    *this = StallWatch{};
    word_ = word;
    since_ = now;
    return;
  }
  if (word == kOutsidePlugins) return;
  const Depth d = publishedDepth();
  if (d.records > peakRecords_) peakRecords_ = d.records;
  if (d.bytes > peakBytes_) peakBytes_ = d.bytes;
  if (episode_) return;
  if (now - since_ < kStallTime && d.records <= kStallRecords && d.bytes <= kStallBytes) return;
  episode_ = true;
  bump(pluginStalls[word & 0xFFu]);
  const CallName n = callName(word);
  logSev<Warning>("{} has been in {} for {} ms with {} records ({}) queued behind it", n.plugin, n.entryPoint,
                  msSince(since_, now), d.records, ::formatSize(static_cast<int64_t>(d.bytes)));
}

}  // namespace hv::core
