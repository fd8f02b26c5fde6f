// The one place where the test kit, and through tests/support/core_access.h
// the core's own tests, reach into the core object's state: its event queue,
// log levels and plugin lists. When the core's members move, this header (and
// core_access.h) follows; nothing else names them. Callable from any thread
// unless a function says otherwise.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <hvcore/event.h>

#include "core/core_parts.h"
#include "core/dvrcore.h"
#include "core/mutex.h"
#include "plugins/plugin.h"
#include "plugins/plugin_set.h"
#include "routing/event_queue.h"

namespace hv::seam {

// ---- the event queue ----
// Each function takes queueMutex alone and for its own span only, as the
// core's lock order asks: never call one while holding another lock the core
// knows. Removing a record hands its core reference to the caller; give it
// back with giveBack.

inline std::size_t queued(DvrCore& core) {
  hv::core::LockGuard lock(core.queueMutex);
  return core.eventQueue.size();
}

inline bool queueEmpty(DvrCore& core) { return queued(core) == 0; }

// Copies of the queued records, oldest first, left in the queue.
inline std::vector<hv::core::EventParms> peekQueued(DvrCore& core) {
  hv::core::LockGuard lock(core.queueMutex);
  return {core.eventQueue.begin(), core.eventQueue.end()};
}

// Takes every queued record out; the caller now holds their core references.
inline std::vector<hv::core::EventParms> takeQueued(DvrCore& core) { return hv::core::takeAllQueued(core); }

// Gives back the core's reference to each record, outside the queue's lock:
// freeing a block may take the search registry's locks.
inline void giveBack(DvrCore& core, const std::vector<hv::core::EventParms>& records) {
  for (const auto& e : records) core.decRef(e.data, 0);
}

// Drains the queue as a dispatcher that delivers to nobody would: for cores
// that never dispatch what they queued.
inline void giveBackQueued(DvrCore& core) { giveBack(core, takeQueued(core)); }

// Waits as the dispatcher does for the oldest record and takes it out;
// nothing once the deadline passes with the queue empty.
inline std::optional<hv::core::EventParms> popQueued(DvrCore& core, std::chrono::steady_clock::time_point deadline) {
  hv::core::UniqueLock lock(core.queueMutex);
  if (!lock.waitUntil(core.queueCond, deadline, [&]() REQUIRES(core.queueMutex) { return !core.eventQueue.empty(); }))
    return std::nullopt;
  hv::core::EventParms e = core.eventQueue.front();
  core.eventQueue.pop_front();
  return e;
}

// Runs fn(ring) under queueMutex, for what the functions above do not cover:
// changing queued records in place, reading the ring's capacity, or holding
// the lock to show that another thread does without it.
template <class Fn>
decltype(auto) withQueue(DvrCore& core, Fn&& fn) {
  hv::core::LockGuard lock(core.queueMutex);
  return std::forward<Fn>(fn)(core.eventQueue);
}

// ---- log levels and console ----
// The stored threshold of a slot (-1: not set), unlike logLevel(), which
// answers the effective one.
inline int32_t storedLevel(const DvrCore& core, unsigned slot) { return core.logLevels.at(slot).load(); }
inline void setStoredLevel(DvrCore& core, unsigned slot, int32_t level) { core.logLevels.at(slot).store(level); }
inline std::size_t levelSlots(const DvrCore& core) { return core.logLevels.size(); }
// Before Init only: console lines without colour codes.
inline void setColour(DvrCore& core, bool on) { core.colourLog = on; }

// ---- plugins ----
// Copies of the lists, taken under the plugin list's lock: safe while the
// core runs. failedPlugins changes on the main thread only: read it once
// loading is over.
inline std::vector<std::shared_ptr<Plugin>> loadedPlugins(const DvrCore& core) {
  hv::core::SharedLock lock(hv::core::pluginListMutex(core));
  return core.plugins;
}
inline std::vector<std::shared_ptr<Plugin>> failedPlugins(const DvrCore& core) { return core.failedPlugins; }
inline std::shared_ptr<Plugin> logPlugin(const DvrCore& core) { return core.logPlugin; }

// ---- the dispatcher's time budget ----
// Before Run: deliveries longer than `ns` to any plugin but `exempt` are kept
// (0: none are).
inline void setDeliveryBudget(DvrCore& core, int64_t ns, unsigned exempt) {
  core.parts->slowWatch.setBudget(ns, exempt);
}
// Once Run has returned: the deliveries kept, and how many there were in all.
inline std::vector<hv::core::OverBudget> overBudgetDeliveries(const DvrCore& core, uint32_t* total) {
  const hv::core::SlowWatch& watch = core.parts->slowWatch;
  *total = watch.overBudgetCount();
  const auto& kept = watch.overBudgetKept();
  return {kept.begin(), kept.begin() + std::min<std::size_t>(*total, kept.size())};
}

}  // namespace hv::seam
