// The dispatcher: takes queued records one at a time and offers each to its
// consumers; main thread.
#include "core/core_parts.h"
#include "routing/dispatcher.h"

#include <cxxabi.h>
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "core/counters.h"
#include "core/dvrcore.h"
#include "core/readings.h"
#include "core/sanitizers.h"
#include "events/block_pool.h"
#include "events/checked_refs.h"
#include "log/log.h"
#include "plugins/plugin.h"
#include "plugins/plugin_set.h"

using namespace hv::core;
using std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kIdleWait{1};
constexpr int64_t kSlowDeliveryNs = 5'000'000;
// How long the dispatcher polls an empty queue before it sleeps: a producer
// copying frames queues the next one within microseconds, and sleeping and
// being woken costs more than that. Not on a single core, where polling only
// keeps the producer from running.
constexpr std::chrono::microseconds kPollBeforeSleep{20};

void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Whether this thread may run on more than one CPU: a core confined to one
// (a one-core box, or a CPU set given by whoever starts it) must not poll.
bool mayRunOnSeveralCpus() noexcept {
#ifdef __linux__
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return CPU_COUNT(&cpus) > 1;
#endif
  return std::thread::hardware_concurrency() > 1;
}

// Polls the queue without its lock until a record shows (true) or the time is
// up (false).
// The queue for pollForRecords, which runs without queueMutex: looksEmpty() is
// the ring's one reader that needs no lock.
const RecordRing<EventParms>& queueToPoll(const DvrCore& core) NO_THREAD_SAFETY_ANALYSIS { return core.eventQueue; }

bool pollForRecords(const RecordRing<EventParms>& queue) noexcept {
  const auto until = steady_clock::now() + kPollBeforeSleep;
  do {
    for (int i = 0; i < 64; ++i) {
      if (!queue.looksEmpty()) return true;
      pause();
    }
  } while (steady_clock::now() < until);
  return false;
}

// The short name of the plugin a record comes from, as the slow-delivery
// message prints it.
std::string_view sourceName(const DvrCore& core, const EventParms& e) {
  const unsigned id = pluginIdOf(e.deviceId);
  if (id == 0) return "Core";
  // The list keeps the plugin, and with it the name, alive.
  const auto source = firstWithPluginId(core.plugins, id);
  return source ? std::string_view(source->shortName()) : std::string_view("unknown");
}

// While the core stops: the backlog once when the stop finds one (the record
// just taken included), then how much is left every few seconds. The few
// records a healthy stop finds in flight are no backlog.
void reportDrain(DispatchState& state) {
  const auto now = systemReadings.steadyNow();
  const unsigned left = state.queueLength + 1;
  if (!state.draining) {
    if (left < kDrainBacklog) return;
    state.draining = true;
    state.lastDrainReport = now;
    logSev<Info>("draining {} queued records", left);
  } else if (now - state.lastDrainReport >= kDrainReportPeriod) {
    state.lastDrainReport = now;
    logSev<Info>("draining: {} queued records left", left);
  }
}

// One delivery: the plugin's reference goes back unless it kept the record.
// A plugin that ends this thread inside the call (pthread_exit) has not kept
// it either, and the core's own reference goes back with it.
HV_CATCHES_THREAD_END void deliverTo(DvrCore& core, const Plugin& plugin, const EventParms& record, unsigned id) {
  core.incRef(record.data, id);
  try {
    if (!plugin.OnEvent(record)) core.releaseRef(record.data, id, RefVia::kCore);
  } catch (const abi::__forced_unwind&) {
    core.releaseRef(record.data, id, RefVia::kCore);
    core.releaseRef(record.data, 0, RefVia::kCore);
    throw;
  }
}

}  // namespace

void hv::core::publishSlowest(DispatchState& state, steady_clock::time_point now) noexcept {
  if (now - state.slowestSince < std::chrono::seconds(1)) return;
  const int64_t us = state.slowestNs / 1000;
  slowestDeliveryUs.store(us > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(us), std::memory_order_relaxed);
  slowestDeliveryId.store(state.slowestId, std::memory_order_relaxed);
  state.slowestSince = now;
  state.slowestNs = 0;
  state.slowestId = 0;
}

// Runs on the main thread, which alone changes `plugins`, so the list is read
// without a lock. queueMutex is held only to wait, check and remove.
void DvrCore::dispatchEvents() {
  DispatchSignals& signals = parts->dispatch;
  SlowWatch& slowWatch = parts->slowWatch;
  DispatchState state;
  state.lastReport = systemReadings.steadyNow() - kStatusPeriod;
  state.slowestSince = steady_clock::now();
  slowWatch.begin(state.slowestSince);

  // Polling pays while records come back to back: it stops after a poll that
  // found nothing and starts again when a record follows a sleep within the
  // polling time.
  const bool multiCore = mayRunOnSeveralCpus();
  // Recycled blocks pay where producers and the dispatcher run at once; on
  // one CPU they only cost the rounding up (events/block_pool.h).
  pool::setEnabled(multiCore);
  struct PoolAfterwards {
    ~PoolAfterwards() {
      pool::setEnabled(false);
      pool::drain();
    }
  } poolAfterwards;
  bool poll = multiCore;

  for (;;) {
    EventParms record;
    {
      UniqueLock lock(queueMutex);
      if (eventQueue.empty() && !stopping.load()) {
        if (poll) {
          lock.unlock();
          poll = pollForRecords(queueToPoll(*this));
          lock.lock();
        }
        if (eventQueue.empty()) {
          const auto sleep = steady_clock::now();
          lock.waitUntil(queueCond, sleep + kIdleWait,
                         [this]() REQUIRES(queueMutex) { return stopping.load() || !eventQueue.empty(); });
          poll = multiCore && steady_clock::now() - sleep < kPollBeforeSleep;
        }
      }
      if (eventQueue.empty()) {
        if (stopping.load()) {
          lock.unlock();
          slowWatch.finish(steady_clock::now(), 0);
          return;
        }
        // A second without records: room a burst left behind goes back.
        eventQueue.trim();
        ++state.idleWaits;
        state.queueLength = 0;
        queueDepth.store(0, std::memory_order_relaxed);
        queueBytes.store(0, std::memory_order_relaxed);
        lock.unlock();
        const auto now = steady_clock::now();
        publishSlowest(state, now);
        slowWatch.idle(now);
        statusReport(*this, state);
        continue;
      }
      record = eventQueue.front();
      eventQueue.pop_front();
      state.queueLength = static_cast<unsigned>(eventQueue.size());
      ++state.eventsDispatched;
      queueDepth.store(state.queueLength, std::memory_order_relaxed);
      // Never less than the record's length: every record queued since the
      // queue was last empty has been counted.
      queueBytes.store(eventQueue.empty() ? 0 : queueBytes.load(std::memory_order_relaxed) - record.length,
                       std::memory_order_relaxed);
      bumpOwn(recordsDispatched);
    }
    if (stopping.load(std::memory_order_relaxed)) [[unlikely]] reportDrain(state);
    if (signals.takeStatusDue()) {
      statusReport(*this, state);
    }
    updateConfig(record);

    // One clock reading ends a delivery and starts the next: what lies between
    // (a mask test, a counter) is counted with the next call, which can only
    // make a call look longer, never hide one over the threshold.
    steady_clock::time_point delivered{};
    for (const auto& plugin : plugins) {
      if (!plugin->consumerMatch(record)) continue;
      const unsigned id = plugin->pluginId();
      signals.enter(dispatcherCallWord(id, record.type == kConfig, ++state.callSerial));
      const auto t0 = delivered != steady_clock::time_point{} ? delivered : steady_clock::now();
      deliverTo(*this, *plugin, record, id);
      delivered = steady_clock::now();
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delivered - t0).count();
      if (ns > state.slowestNs) {
        state.slowestNs = ns;
        state.slowestId = id;
      }
      if (slowWatch.delivered(id, ns)) [[unlikely]] {
        slowWatch.overBudget(id, plugin->deliveryEntry(record.type == kConfig), record, ns);
        delivered = steady_clock::now();  // the note's own time is no plugin's
      }
      if (record.type == kLog) {
        // Log deliveries are timed in aggregate: reporting them would log again.
        if ((record.flags & kLive) != 0) state.logTimeUs += ns / 1000;
      } else if (ns > kSlowDeliveryNs) {
        logSev<Debug>("{} took {}ms for {} event from {} [{:L}]", plugin->shortName(), ns / 1'000'000,
                      typeName(record.type), sourceName(*this, record), record.length);
        delivered = steady_clock::now();  // the line's own time is no plugin's
      }
    }
    // Out of the plugins until the next delivery: giving the reference back,
    // the next record's configuration save or the status report is the core's
    // own time, not the last consumer's.
    signals.leave();
    releaseRef(record.data, 0, RefVia::kCore);  // the core's own reference, taken when it was queued
    // The clock was read for the deliveries already; a record nobody took waits for the next.
    if (delivered != steady_clock::time_point{}) publishSlowest(state, delivered);
    slowWatch.recordDone(delivered, state.queueLength);
  }
}
