// System readings a test sets by hand: the two clocks, the machine's RAM and
// the resident size (and a count of the heap give-backs), installed for the memory monitor and the status report
// while a FakeReadings object lives.
#pragma once

#include <sys/sysinfo.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/memory_monitor.h"
#include "core/readings.h"

namespace hv::test {

class FakeReadings {
public:
  using ns = std::chrono::nanoseconds;

  // Nanoseconds since each clock's zero. The steady clock moves on by
  // `steadyStep` after every reading.
  static inline std::atomic<int64_t> steady{0};
  static inline std::atomic<int64_t> steadyStep{0};
  static inline std::atomic<int64_t> wall{0};
  static inline std::atomic<uint64_t> totalRam{256ull << 20};  // bytes, in units of memUnit
  static inline std::atomic<unsigned> memUnit{1};
  static inline std::atomic<bool> sysinfoFails{false};
  // The resident size; `realResident` reads /proc/self/statm instead.
  static inline std::atomic<unsigned> resident{0};
  static inline std::atomic<bool> realResident{false};
  static inline std::atomic<unsigned> residentReads{0};
  // Give-backs of free heap, and how many resident readings had been made at
  // the last one.
  static inline std::atomic<unsigned> trims{0};
  static inline std::atomic<unsigned> readsAtLastTrim{0};

  explicit FakeReadings(uint64_t forcedLimit = 0) {
    steady = 1'000'000'000'000;  // far enough from zero for "60 s ago"
    steadyStep = 0;
    wall = 1'700'000'000'000'000'000;
    totalRam = 256ull << 20;
    memUnit = 1;
    sysinfoFails = false;
    resident = 0;
    realResident = false;
    residentReads = 0;
    trims = 0;
    readsAtLastTrim = 0;
    core::systemReadings = {
        [] { return std::chrono::steady_clock::time_point(ns(steady.fetch_add(steadyStep.load()))); },
        [] { return std::chrono::system_clock::time_point(
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(ns(wall.load()))); },
        [](struct ::sysinfo* info) {
          if (sysinfoFails) return -1;
          *info = {};
          info->totalram = static_cast<decltype(info->totalram)>(totalRam.load());
          info->mem_unit = memUnit;
          return 0;
        },
        [] {
          ++residentReads;
          return realResident ? getHeapAlloc() : resident.load();
        },
        [] {
          readsAtLastTrim = residentReads.load();
          ++trims;
          return false;
        },
        forcedLimit,
    };
  }
  ~FakeReadings() { core::systemReadings = core::realReadings(); }
  FakeReadings(const FakeReadings&) = delete;
  FakeReadings& operator=(const FakeReadings&) = delete;

  // Both clocks move on together, as when nobody touches the wall clock.
  static void advance(std::chrono::nanoseconds d) {
    steady += d.count();
    wall += d.count();
  }
  static std::chrono::steady_clock::time_point steadyNow() {
    return std::chrono::steady_clock::time_point(ns(steady.load()));
  }
};

}  // namespace hv::test
