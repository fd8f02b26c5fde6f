// A search entry for test plugins that does not return until the test lets it:
// keeps a search call inside the plugin while the test looks at what waits for
// it. One hold at a time per test binary.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

inline std::mutex holdMutex;
inline std::condition_variable holdCond;
inline bool holdReleased = false;

// For TpConfig::searchHold.
inline void holdSearch(uint32_t) {
  std::unique_lock lock(holdMutex);
  holdCond.wait(lock, [] { return holdReleased; });
}

// Makes the next search calls wait again.
inline void armSearchHold() { holdReleased = false; }

// Lets every held search call return.
inline void releaseSearchHold() {
  {
    std::lock_guard lock(holdMutex);
    holdReleased = true;
  }
  holdCond.notify_all();
}
