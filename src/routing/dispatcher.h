// The dispatcher's own state, lent to the status report by reference.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <hvcore/memstats.h>

class DvrCore;

namespace hv::core {

// A status line is due at most this often (steady clock).
inline constexpr std::chrono::seconds kStatusPeriod{60};
// It names at most this many holders of event memory.
inline constexpr std::size_t kTopHolders = 5;

struct DispatchState {
  // The scratch storage gets its room here, so that no user of the state can
  // forget it and have the report allocate.
  DispatchState() {
    scratchText.reserve(256);
    scratchList.reserve(kTopHolders);
  }

  // Time of the last status line; starts a full period back so that the first
  // chance reports.
  std::chrono::steady_clock::time_point lastReport;
  unsigned queueLength = 0;       // records left after the last removal; 0 after an idle wait
  unsigned eventsDispatched = 0;  // records taken from the queue
  unsigned idleWaits = 0;         // one-second waits that found the queue empty
  int64_t logTimeUs = 0;          // time spent inside consumers on live log records
  uint32_t callSerial = 0;        // of the dispatcher's plugin calls, for their words
  bool draining = false;          // the stop found records queued and said so
  std::chrono::steady_clock::time_point lastDrainReport;
  // The slowest delivery of the second that began at slowestSince, published
  // for the status snapshot when the second is over.
  std::chrono::steady_clock::time_point slowestSince;
  int64_t slowestNs = 0;
  unsigned slowestId = 0;
  // Scratch storage of the status report, reused so that it allocates
  // nothing in steady state.
  std::string scratchText;
  std::vector<hvmem::Holder> scratchList;  // the top holders, largest first
};

// The dispatcher's plugin call as one word (kOutsidePlugins and where it is
// kept are in routing/dispatch_signals.h), stored (relaxed) before each delivery
// and cleared after a record's last one: the watch on the I/O thread reads which
// plugin it is in, and a word that stays the same from one tick to the next
// is the same call. Bit 31 set, a 22-bit serial, bit 8 for a configuration
// record (delivered through IOCTL without OnEvent), the plugin id.
constexpr uint32_t dispatcherCallWord(unsigned pluginId, bool config, uint32_t serial) noexcept {
  return 0x80000000u | ((serial & 0x3FFFFFu) << 9) | (config ? 0x100u : 0u) | (pluginId & 0xFFu);
}

// A stall: one call this long, or a queue this deep behind it.
inline constexpr std::chrono::seconds kStallTime{1};
inline constexpr std::size_t kStallRecords = 10'000;
inline constexpr uint64_t kStallBytes = 64ull << 20;

// A stop that finds at least this many records queued says so, and logs its
// progress this often while it delivers them.
inline constexpr unsigned kDrainBacklog = 100;
inline constexpr std::chrono::seconds kDrainReportPeriod{5};

// The status report's chance, after every record and every idle wait; it
// decides itself whether a line is due and resets the counters it prints.
void statusReport(DvrCore& core, DispatchState& state);

// Publishes the slowest delivery once a second has passed since slowestSince
// (`now`), and starts the next second.
void publishSlowest(DispatchState& state, std::chrono::steady_clock::time_point now) noexcept;

}  // namespace hv::core
