// The stall watch: on the I/O thread's monitor tick, the dispatcher's current
// plugin call and the queue behind it; a Warning names the plugin when one
// call lasts too long or the queue grows too deep, and another when the call
// returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "routing/dispatch_signals.h"

namespace hv::core {

class StallWatch {
public:
  // I/O thread only: one tick with the dispatcher's call word as it is now.
  void tick(uint32_t word);

private:
  uint32_t word_ = kOutsidePlugins;             // the call seen at the last tick
  std::chrono::steady_clock::time_point since_;  // when that word was first seen
  bool episode_ = false;                         // a stall has been reported and not ended
  std::size_t peakRecords_ = 0;                  // the queue's largest depth in the episode
  uint64_t peakBytes_ = 0;
};

}  // namespace hv::core
