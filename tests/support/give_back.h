// Gives back the core's references to every record still queued, for tests
// whose core never dispatches what it queued.
#pragma once

#include <mutex>

#include "core/dvrcore.h"

namespace hv::test {

inline void giveBackQueued(DvrCore& core) {
  std::lock_guard lock(core.queueMutex);
  for (const auto& e : core.eventQueue) core.decRef(e.data, 0);
  core.eventQueue.clear();
}

}  // namespace hv::test
