// The slow watch: how much of the dispatcher's time each plugin's calls take,
// window by window. A plugin whose calls take most of the dispatcher's time
// while the queue grows, or whose calls average more than the time each
// incoming record may take, is named at Warning once per episode, and again
// with the episode's totals when it ends. It also publishes each plugin's time
// in calls and slowest call for the status snapshot, and keeps the deliveries
// over a time budget the test kit sets. Main thread (the dispatcher) unless a
// function says otherwise.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include <hvcore/event.h>

namespace hv::core {

// A window of the watch: long enough that one slow call among fast ones does
// not decide it, short enough that a slow plugin is named within seconds.
inline constexpr std::chrono::seconds kSlowWindow{5};
// Windows whose worst calls make the published "slowest call of the last minute".
inline constexpr unsigned kSlowMinuteWindows = 12;
// A plugin with fewer calls in a window is not judged on it: a few slow calls
// are the bursty plugin's, not the steady one's.
inline constexpr uint32_t kSlowMinCalls = 4;

// A delivery that took longer than the budget (setBudget).
struct OverBudget {
  unsigned pluginId = 0;
  const char* entryPoint = "";  // "OnEvent", "IOCTL" or "Write": a string literal
  uint32_t type = 0;            // the record's
  uint32_t deviceId = 0;        // its sender's identifier
  uint32_t length = 0;          // its payload's
  int64_t ns = 0;
};

class SlowWatch {
public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kOverBudgetKept = 16;

  // The dispatcher starts (again): a first window from `now`; the published
  // figures start from nothing. The budget and what went over it stay.
  void begin(TimePoint now) noexcept;

  // One delivery to plugin `id` that took `ns`; true when it went over the
  // budget, which the caller then notes with overBudget(). The per-record
  // path: a fixed slot, no lock, no allocation.
  bool delivered(unsigned id, int64_t ns) noexcept {
    Slot& s = slots_[id & 0xFFu];
    s.ns += ns;
    ++s.calls;
    if (ns > s.worstNs) s.worstNs = ns;
    return ns > budgetNs_;
  }
  // A record has been offered to its consumers; `now` is the clock as the last
  // delivery left it (the epoch when nobody took the record: the window then
  // waits for the next reading), `queueLength` the records left behind it.
  void recordDone(TimePoint now, unsigned queueLength) {
    ++records_;
    if (now != TimePoint{} && now - start_ >= kSlowWindow) endWindow(now, queueLength);
  }
  // The dispatcher found the queue empty for a while.
  void idle(TimePoint now) {
    if (now - start_ >= kSlowWindow) endWindow(now, 0);
  }
  // The dispatcher stops: an episode still open ends with its totals.
  void finish(TimePoint now, unsigned queueLength) noexcept;

  // Ends the window at `now`: judges each plugin, logs episodes that begin or
  // end, publishes the figures and starts the next window. recordDone and idle
  // call it when a window is due; tests call it directly with their own times.
  void endWindow(TimePoint now, unsigned queueLength);

  // Whether plugin `id` is in a slow episode now.
  bool slow(unsigned id) const noexcept { return episodes_[id & 0xFFu].open; }

  // The time budget of one delivery to any plugin but `exempt`; 0 turns it
  // off (the default). Set before the dispatcher runs.
  void setBudget(int64_t ns, unsigned exempt) noexcept {
    budgetNs_ = ns > 0 ? ns : INT64_MAX;
    budgetExempt_ = exempt;
  }
  void overBudget(unsigned id, const char* entryPoint, const EventParms& record, int64_t ns) noexcept;
  // The first kOverBudgetKept deliveries over the budget, and how many there
  // were in all. Read once the dispatcher has returned.
  const std::array<OverBudget, kOverBudgetKept>& overBudgetKept() const noexcept { return over_; }
  uint32_t overBudgetCount() const noexcept { return overCount_; }

private:
  struct Slot {
    int64_t ns = 0;       // in calls this window
    int64_t worstNs = 0;  // the longest call this window
    uint32_t calls = 0;
  };
  // A plugin's slow episode: its totals from the first slow window on.
  struct Episode {
    bool open = false;
    TimePoint since;
    int64_t ns = 0, worstNs = 0, windowNs = 0;
    uint64_t calls = 0;
    unsigned queueAtStart = 0;
  };
  bool isSlow(const Slot& s, int64_t windowNs, int64_t recordBudgetNs, int64_t growth) const noexcept;
  void startEpisode(unsigned id, const Slot& s, TimePoint now, int64_t windowNs, int64_t growth);
  void endEpisode(unsigned id, TimePoint now, unsigned queueLength, bool stopping) noexcept;
  void publish(int64_t windowNs) noexcept;

  TimePoint start_{};
  uint32_t records_ = 0;       // records dispatched this window
  unsigned queueAtStart_ = 0;  // the queue's length when the window began
  std::array<Slot, 256> slots_{};
  std::array<Episode, 256> episodes_{};
  // The worst call of each of the last windows, in microseconds, by plugin id.
  std::array<std::array<uint32_t, 256>, kSlowMinuteWindows> minuteWorstUs_{};
  unsigned window_ = 0;  // windows ended, for the ring above

  int64_t budgetNs_ = INT64_MAX;
  unsigned budgetExempt_ = 256;  // no plugin id
  std::array<OverBudget, kOverBudgetKept> over_{};
  uint32_t overCount_ = 0;
};

}  // namespace hv::core
