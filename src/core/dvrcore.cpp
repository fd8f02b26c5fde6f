// The core object's construction and destruction (main thread), GetCore and the
// exported hooks.
#include "core/core_parts.h"
#include "core/dvrcore.h"
#include "core/io_members.h"

#include <atomic>

#include <hvcore/memstats.h>

#include "core/version.h"
#include "log/log.h"

namespace {
// Release store in setCore pairs with the acquire load in GetCore, so a thread that sees the
// pointer also sees the fully constructed core.
std::atomic<DvrCore*> theCore{nullptr};
}

DvrCore* GetCore() { return theCore.load(std::memory_order_acquire); }

void hv::core::setCore(DvrCore* core) { theCore.store(core, std::memory_order_release); }

void StartMonitor(const char*) {}
void EndMonitor() {}
int parseDeviceConfig(const hv::core::EventParms&) { return 0; }

const std::string_view DvrCore::conffn = "core.xml";

// Id 0 is named "core" from the start, and lowMemorySince at its maximum means no low-memory
// episode is open (throttle compares against that value).
DvrCore::DvrCore(const std::string& exePath)
    : parts(std::make_unique<hv::core::CoreParts>()),
      pluginNames{{0u, "core"}},
      ioContext(std::make_unique<boost::asio::io_context>()),
      memTimer(std::make_unique<hv::core::MemTimer>(*ioContext, std::chrono::steady_clock::time_point{})),
      ipcSocket(std::make_unique<hv::core::IpcSocket>(*ioContext)),
      exePath(exePath),
      productFamily("Halvoris"),
      productVersion(hv::core::kCoreVersion),
      colourLog(true),
      background(false),
      stopping(false),
      throttlingEnabled(true),
      throttling(false),
      lowMemorySince(std::chrono::steady_clock::time_point::max()) {
  // Atomics cannot be list-initialised here, so each slot is stored; relaxed is enough because no
  // other thread reaches the object before setCore publishes it.
  for (auto& level : logLevels) level.store(-1, std::memory_order_relaxed);
}

namespace {

// Payload blocks still alive when the core goes away, and who holds them.
void reportLeaks(const DvrCore& core) {
  const uint32_t blocks = hvmem::stats.blocks.load();
  // With no live blocks, no per-plugin lines are written either.
  if (blocks == 0) return;
  logSev<Debug>("refblks: {:L}({:L})", blocks, hvmem::stats.bytes.load());
  // Every plugin id from 0 to 255 is checked; an id with references but no entry in pluginNames is
  // labelled "unknown".
  for (unsigned id = 0; id < 256; ++id) {
    const uint32_t refs = hvmem::stats.refs[id].load();
    if (refs == 0) continue;
    const auto name = core.pluginNames.find(id);
    logSev<Debug>("Plugin {:02x}:{} unloaded holding {:L} event reference(s).", id,
                  name != core.pluginNames.end() ? std::string_view(name->second) : std::string_view("unknown"),
                  refs);
  }
}

}  // namespace

DvrCore::~DvrCore() {
  ipcWriteQueue.clear();
  reportLeaks(*this);
  reportDroppedConsoleLines();
}
