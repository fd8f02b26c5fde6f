#include "core/dvrcore.h"

#include <atomic>

#include "log/log.h"

namespace {
std::atomic<DvrCore*> theCore{nullptr};
}

DvrCore* GetCore() { return theCore.load(std::memory_order_acquire); }

void hv::core::setCore(DvrCore* core) { theCore.store(core, std::memory_order_release); }

void StartMonitor(const char*) {}
void EndMonitor() {}
int parseDeviceConfig(const hv::core::EventParms&) { return 0; }

const std::string_view DvrCore::conffn = "core.xml";

DvrCore::DvrCore(const std::string& exePath)
    : pluginNames{{0u, "core"}},
      memTimer(ioContext, std::chrono::steady_clock::time_point{}),
      ipcSocket(ioContext),
      exePath(exePath),
      productFamily("Halvoris"),
      productVersion("26.0.1.0"),
      colourLog(true),
      background(false),
      stopping(false),
      throttlingEnabled(true),
      throttling(false),
      lowMemorySince(std::chrono::steady_clock::time_point::max()) {
  for (auto& level : logLevels) level.store(-1, std::memory_order_relaxed);
}

DvrCore::~DvrCore() {
  ipcWriteQueue.clear();
}
