// How tests reach the core object's state: the queue and plugin lists through
// the kit's seam (testkit/core_seam.h), and here the switches, settings, I/O
// parts and monitors that only tests set or read directly. Test files call
// these and the core's own operations; they name none of its members, so
// that when a member moves only these two headers follow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <hvcore/event.h>
#include <hvcore/memstats.h>

#include "core/core_parts.h"
#include "core/dvrcore.h"
#include "plugins/plugin.h"
#include "search/search_handler.h"
#include "support/io_access.h"
#include "testkit/core_seam.h"

namespace hv::test {

using hv::seam::failedPlugins;
using hv::seam::giveBack;
using hv::seam::giveBackQueued;
using hv::seam::levelSlots;
using hv::seam::loadedPlugins;
using hv::seam::logPlugin;
using hv::seam::peekQueued;
using hv::seam::popQueued;
using hv::seam::queued;
using hv::seam::queueEmpty;
using hv::seam::setColour;
using hv::seam::setStoredLevel;
using hv::seam::storedLevel;
using hv::seam::takeQueued;
using hv::seam::withQueue;

// ---- the queue, as tests read what the core queued ----

// One queued record's fields and payload text.
struct QueuedText {
  uint32_t type;
  int32_t param;  // the level of a log record
  uint32_t deviceId;
  std::string text;
};

// Takes every queued record out, gives back its reference, and returns what
// it said.
inline std::vector<QueuedText> drainTexts(DvrCore& core) {
  const auto records = takeQueued(core);
  std::vector<QueuedText> out;
  out.reserve(records.size());
  for (const auto& e : records)
    out.push_back({e.type, e.param, e.deviceId, e.data != nullptr ? std::string(e.data, e.length) : std::string()});
  giveBack(core, records);
  return out;
}

// The ring's room in records, which the dispatcher gives back after a burst.
inline std::size_t queueCapacity(DvrCore& core) {
  return withQueue(core, [](const auto& ring) { return ring.capacity(); });
}

// Whatever the running core queued at start-up has gone through: the queue is
// empty and the dispatcher holds no core reference to a record it took.
inline bool startupSettled(DvrCore& core) {
  return withQueue(core, [](const auto& ring) { return ring.empty() && hvmem::stats.refs[0].load() == 0; });
}

// ---- switches and settings ----

// The atomic switches, read lock-free: any thread, while the core runs.
struct Switches {
  bool stopping;
  bool throttling;
  bool background;
  bool runFailed;
  bool statusDue;           // the monitor's tick asked the dispatcher for a status report
  uint32_t dispatcherCall;  // the dispatcher's call word (kOutsidePlugins between calls)
};
inline Switches switches(const DvrCore& core) {
  return {core.stopping.load(),  core.throttling.load(), core.background.load(),
          core.parts->run.hasFailed(), core.parts->dispatch.statusIsDue(), core.parts->dispatch.call()};
}

// What is constant once the core runs: read before Run, or after its set-up
// has been seen to end (a record it queued has arrived).
struct Settings {
  std::string exePath;
  std::string machineId;
  std::string productFamily;
  std::string productVersion;
  bool colourLog;
  bool throttlingEnabled;
};
inline Settings settings(const DvrCore& core) {
  return {core.exePath,  core.machineId,          core.productFamily,
          core.productVersion, core.colourLog, core.throttlingEnabled};
}

// Values a test puts in place of the core's own; unset fields stay. Settings
// before Init or while nothing else runs; switches from any thread.
struct Change {
  std::optional<bool> stopping{};
  std::optional<bool> throttling{};
  std::optional<bool> background{};
  std::optional<bool> statusDue{};
  std::optional<bool> throttlingEnabled{};
  std::optional<bool> colourLog{};
  std::optional<std::string> machineId{};
  std::optional<std::string> productFamily{};
  std::optional<std::string> productVersion{};
};
inline void set(DvrCore& core, const Change& c) {
  if (c.stopping) core.stopping.store(*c.stopping);
  if (c.throttling) core.throttling.store(*c.throttling);
  if (c.background) core.background.store(*c.background);
  if (c.statusDue) {
    if (*c.statusDue)
      core.parts->dispatch.statusDue();
    else
      core.parts->dispatch.takeStatusDue();
  }
  if (c.throttlingEnabled) core.throttlingEnabled = *c.throttlingEnabled;
  if (c.colourLog) core.colourLog = *c.colourLog;
  if (c.machineId) core.machineId = *c.machineId;
  if (c.productFamily) core.productFamily = *c.productFamily;
  if (c.productVersion) core.productVersion = *c.productVersion;
}

// The parent's identity as its packets would set it.
inline void setParent(DvrCore& core, const std::string& filename, const std::string& version) {
  hv::core::LockGuard lock(core.parentMutex);
  core.parentFilename = filename;
  core.parentVersion = version;
}

// Console lines lost since the console last worked.
inline uint64_t droppedConsoleLines(const DvrCore& core) {
  hv::core::LockGuard lock(core.printMutex);
  return core.parts->console.count();
}

// ---- log levels ----
inline std::vector<int32_t> storedLevels(const DvrCore& core) {
  std::vector<int32_t> levels;
  for (unsigned slot = 0; slot < levelSlots(core); ++slot) levels.push_back(storedLevel(core, slot));
  return levels;
}

// A slot's stored threshold for the scope, restored at its end.
class ScopedLevel {
public:
  ScopedLevel(DvrCore& core, unsigned slot, int32_t level)
      : core_(core), slot_(slot), saved_(storedLevel(core, slot)) {
    setStoredLevel(core, slot, level);
  }
  ~ScopedLevel() { setStoredLevel(core_, slot_, saved_); }
  ScopedLevel(const ScopedLevel&) = delete;
  ScopedLevel& operator=(const ScopedLevel&) = delete;

private:
  DvrCore& core_;
  unsigned slot_;
  int32_t saved_;
};

// ---- plugin lists, as the configuration and routing tests stage them ----
// Main thread, while the core does not run: no lock is taken.

inline std::unordered_map<unsigned, std::string> pluginNames(const DvrCore& core) { return core.pluginNames; }
inline void nameSlot(DvrCore& core, unsigned slot, const std::string& name) { core.pluginNames[slot] = name; }
inline void addPlugin(DvrCore& core, std::shared_ptr<Plugin> p) { core.plugins.push_back(std::move(p)); }
inline void addFailedPlugin(DvrCore& core, std::shared_ptr<Plugin> p) { core.failedPlugins.push_back(std::move(p)); }
inline void removePlugin(DvrCore& core, const std::string& name) {
  std::erase_if(core.plugins, [&](const auto& p) { return p->name == name; });
}
inline void clearPlugins(DvrCore& core) {
  core.plugins.clear();
  core.failedPlugins.clear();
}

// ---- services the core owns ----
inline SearchHandler& searches(DvrCore& core) { return core.searchHandler; }

// ---- the I/O thread's parts (the ones that need Asio: support/io_access.h) ----

// I/O thread: the bytes of a partial packet the channel keeps for the next read.
inline std::string_view pendingRead(const DvrCore& core) {
  return {core.ipcReadBuffer.bytes.data(), core.ipcReadBuffer.fill};
}

// I/O thread: when the memory monitor last ran its full check.
inline void setLastMemoryCheck(DvrCore& core, std::chrono::steady_clock::time_point at) {
  core.parts->memory.backdate(at);
}

}  // namespace hv::test
