// Minimal dispatcher: empties the queue until a stop has been requested and
// nothing is left (delivery to plugins comes with the plugin host).
#include <chrono>
#include <mutex>

#include "core/dvrcore.h"

void DvrCore::dispatchEvents() {
  for (;;) {
    std::unique_lock<std::mutex> lock(queueMutex);
    queueCond.wait_for(lock, std::chrono::seconds(1),
                       [this] { return stopping.load() || !eventQueue.empty(); });
    if (eventQueue.empty()) {
      if (stopping.load()) return;
      continue;
    }
    eventQueue.pop_front();
  }
}
