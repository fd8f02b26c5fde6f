// What the memory monitor and the status report read from the system: the two
// clocks, the machine's RAM and the process's resident size, and the monitor's
// give-back of free heap before it reads that size. Each is one
// function pointer, so tests can drive time and memory; the defaults are the
// real readings and cost one indirect call. Set before the core's threads run.
#pragma once

#include <sys/sysinfo.h>

#include <chrono>
#include <cstdint>

namespace hv::core {

struct SystemReadings {
  std::chrono::steady_clock::time_point (*steadyNow)();
  std::chrono::system_clock::time_point (*wallNow)();
  int (*sysinfo)(struct ::sysinfo* info);
  unsigned (*residentBytes)();  // the resident set size; 0 when unreadable
  bool (*trimFreeHeap)();       // gives back free heap beyond the kept amount; true when it did
  // A throttling limit in bytes that replaces the one derived from the
  // machine's RAM; 0 keeps the derived one. Read once, on the monitor's first run.
  uint64_t forcedLimit;
};

// The readings in use; initially the real ones.
extern SystemReadings systemReadings;
// The real ones, for restoring.
SystemReadings realReadings();

// The environment variable that forces a throttling limit (a low-memory state
// on demand, for demonstrations and tests).
inline constexpr const char* kThrottleLimitVariable = "HVCORE_THROTTLE_LIMIT";
// Its value as a forcedLimit: a decimal byte count, optionally followed by K,
// M or G (binary multiples); 0, keeping the derived limit, when it is unset,
// malformed, zero or too large.
uint64_t throttleLimitSetting(const char* text);

}  // namespace hv::core
