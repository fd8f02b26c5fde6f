// The memory monitor's state and the readings behind it. The monitor itself is
// DvrCore::memCheck, throttle and memAlarm (memory_monitor.cpp); the core object
// holds the state among its parts (core/core_parts.h).
#pragma once

#include <sys/sysinfo.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

class DvrCore;

namespace hv::core {

// Throttling starts above this resident size unless the machine has at least
// kLargeMachineRam, where it starts above 80 % of RAM.
inline constexpr uint64_t kDefaultThrottleLimit = 190ull << 20;
inline constexpr uint64_t kLargeMachineRam = 512ull << 20;
// The timer fires this often; a check runs only when kCheckSpacing has passed.
inline constexpr std::chrono::milliseconds kCheckPeriod{250};
inline constexpr std::chrono::seconds kCheckSpacing{1};
// A low-memory episode ends only after this long without a high reading.
inline constexpr std::chrono::seconds kQuietPeriod{60};

// The check's state, set up on its first run and then kept. I/O thread only
// (and main once before the I/O thread starts).
class MemoryCheck {
public:
  // One pass of the check without the timer (memCheck's work): the first-run
  // set-up and the limits line, then, when a second has passed since the last
  // check, the wall-clock comparison, the memory reading and its verdict.
  void run(DvrCore& core);
  // Benchmarks and tests: make the last check look as if it ran at `when`.
  void backdate(std::chrono::steady_clock::time_point when) noexcept { lastCheck_ = when; }

private:
  void setUp();

  std::once_flag setUp_;
  uint64_t throttleLimit_ = kDefaultThrottleLimit;  // bytes
  uint64_t stackLimit_ = 0;                         // bytes; reported only
  bool stackUnlimited_ = false;
  std::chrono::steady_clock::time_point lastCheck_;  // the last completed check
  std::chrono::system_clock::time_point lastWall_;   // the last wall-clock comparison
};

// MemoryCheck::run on the core's own check.
void checkMemory(DvrCore& core);

// The throttling limit for a machine as sysinfo described it; `info` null when
// sysinfo failed.
uint64_t throttleLimitFor(const struct ::sysinfo* info) noexcept;

// The resident size from the text of /proc/self/statm (total and resident
// pages first): resident pages times `pageSize`, 0 unless both numbers are
// there. Saturates at the largest 32-bit value instead of wrapping.
unsigned residentFromStatm(std::string_view text, uint64_t pageSize) noexcept;

}  // namespace hv::core

// The resident set size of the process in bytes from /proc/self/statm (not the
// heap, whatever the name says: the name is the one plugins and tools know);
// 0 when it cannot be read. Allocates nothing.
unsigned getHeapAlloc();
