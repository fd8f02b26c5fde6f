// The dispatcher's own state, lent to the status report by reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class DvrCore;

namespace hv::core {

// A status line is due at most this often (steady clock).
inline constexpr std::chrono::seconds kStatusPeriod{60};

struct DispatchState {
  // Time of the last status line; starts a full period back so that the first
  // chance reports.
  std::chrono::steady_clock::time_point lastReport;
  unsigned queueLength = 0;       // records left after the last removal; 0 after an idle wait
  unsigned eventsDispatched = 0;  // records taken from the queue
  unsigned idleWaits = 0;         // one-second waits that found the queue empty
  int64_t logTimeUs = 0;          // time spent inside consumers on live log records
  // The slowest delivery of the second that began at slowestSince, published
  // for the status snapshot when the second is over.
  std::chrono::steady_clock::time_point slowestSince;
  int64_t slowestNs = 0;
  unsigned slowestId = 0;
  // Scratch storage of the status report, reused so that it allocates
  // nothing in steady state.
  std::string scratchText;
  std::vector<std::pair<unsigned, uint32_t>> scratchList;  // (plugin id, references), room for 6
};

// The status report's chance, after every record and every idle wait; it
// decides itself whether a line is due and resets the counters it prints.
void statusReport(DvrCore& core, DispatchState& state);

// Publishes the slowest delivery once a second has passed since slowestSince
// (`now`), and starts the next second.
void publishSlowest(DispatchState& state, std::chrono::steady_clock::time_point now) noexcept;

}  // namespace hv::core
