// The slow watch's windows: judging each plugin, its episodes' Warnings and
// the figures published for the status snapshot; main thread (the dispatcher).
#include "routing/slow_watch.h"

#include <algorithm>

#include "core/counters.h"
#include "log/log.h"
#include "plugins/plugin_set.h"

namespace hv::core {

namespace {

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Whole percent of `part` in `whole`.
int64_t percent(int64_t part, int64_t whole) { return whole > 0 ? part * 100 / whole : 0; }

uint32_t clampedUs(int64_t us) noexcept {
  return us <= 0 ? 0u : us > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(us);
}

}  // namespace

void SlowWatch::begin(TimePoint now) noexcept {
  start_ = now;
  records_ = 0;
  queueAtStart_ = 0;
  slots_ = {};
  episodes_ = {};
  minuteWorstUs_ = {};
  window_ = 0;
  for (unsigned id = 0; id < 256; ++id) {
    pluginCallUsPerSecond[id].store(0, std::memory_order_relaxed);
    pluginSlowestCallUs[id].store(0, std::memory_order_relaxed);
  }
}

// Judged without the window's worst call, so that one slow call among fast
// ones (a burst, a first call that loads something) never names a plugin:
// that is the stall watch's and the Debug line's business.
bool SlowWatch::isSlow(const Slot& s, int64_t windowNs, int64_t recordBudgetNs, int64_t growth) const noexcept {
  if (s.calls < kSlowMinCalls) return false;
  const int64_t steadyNs = s.ns - s.worstNs;
  // Most of the dispatcher's time while the queue grows: the plugin holds everything up.
  if (steadyNs * 2 > windowNs && growth > 0) return true;
  // More per call than each incoming record may take: it cannot keep up once it gets them all.
  return steadyNs / (s.calls - 1) > recordBudgetNs;
}

void SlowWatch::endWindow(TimePoint now, unsigned queueLength) {
  const int64_t windowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
  const int64_t growth = static_cast<int64_t>(queueLength) - static_cast<int64_t>(queueAtStart_);
  // Records came in at the rate they were taken plus what stayed queued.
  const int64_t arrived = int64_t{records_} + std::max<int64_t>(growth, 0);
  const int64_t recordBudgetNs = arrived > 0 ? windowNs / arrived : INT64_MAX;
  for (unsigned id = 0; id < 256; ++id) {
    const Slot& s = slots_[id];
    Episode& e = episodes_[id];
    if (s.calls == 0 && !e.open) continue;
    if (!isSlow(s, windowNs, recordBudgetNs, growth)) {
      if (e.open) endEpisode(id, now, queueLength, false);
      continue;
    }
    if (!e.open) startEpisode(id, s, now, windowNs, growth);
    e.ns += s.ns;
    e.calls += s.calls;
    e.worstNs = std::max(e.worstNs, s.worstNs);
    e.windowNs += windowNs;
  }
  publish(windowNs);
  start_ = now;
  records_ = 0;
  queueAtStart_ = queueLength;
  slots_ = {};
}

void SlowWatch::startEpisode(unsigned id, const Slot& s, TimePoint now, int64_t windowNs, int64_t growth) {
  Episode& e = episodes_[id];
  e = Episode{};
  e.open = true;
  e.since = now - std::chrono::nanoseconds(windowNs);
  e.queueAtStart = queueAtStart_;
  bump(pluginSlowEpisodes[id & 0xFFu]);
  logSev<Warning>("{} is slow: {:.1f} ms a call on average, the worst {:.1f} ms, {}% of the dispatcher's time "
                  "over {} s; the queue grew by {} records",
                  pluginLabel(id), ms(s.ns / s.calls), ms(s.worstNs), percent(s.ns, windowNs),
                  (windowNs + 500'000'000) / 1'000'000'000, growth);
}

void SlowWatch::endEpisode(unsigned id, TimePoint now, unsigned queueLength, bool stopping) noexcept {
  Episode& e = episodes_[id];
  e.open = false;
  // The slow windows; at a stop, up to the stop.
  const int64_t seconds = stopping ? std::chrono::duration_cast<std::chrono::seconds>(now - e.since).count()
                                   : (e.windowNs + 500'000'000) / 1'000'000'000;
  const int64_t growth = static_cast<int64_t>(queueLength) - static_cast<int64_t>(e.queueAtStart);
  logSevNothrow<Warning>("{} {} after {} s: {} calls, {:.1f} s in calls ({:.1f} ms on average, the worst {:.1f} ms, "
                         "{}% of the dispatcher's time); the queue grew by {} records",
                         pluginLabel(id), stopping ? "was still slow when the dispatcher stopped" : "is no longer slow",
                         seconds, e.calls, ms(e.ns) / 1000, ms(e.calls > 0 ? e.ns / static_cast<int64_t>(e.calls) : 0),
                         ms(e.worstNs), percent(e.ns, e.windowNs), growth);
}

void SlowWatch::finish(TimePoint now, unsigned queueLength) noexcept {
  for (unsigned id = 0; id < 256; ++id) {
    if (episodes_[id].open) endEpisode(id, now, queueLength, true);
  }
}

// Each plugin's share of the window (microseconds per second) and its
// slowest call of the last kSlowMinuteWindows windows.
void SlowWatch::publish(int64_t windowNs) noexcept {
  auto& worst = minuteWorstUs_[window_++ % kSlowMinuteWindows];
  for (unsigned id = 0; id < 256; ++id) {
    const Slot& s = slots_[id];
    worst[id] = clampedUs((s.worstNs + 999) / 1000);  // rounded up: a plugin that was called shows
    uint32_t minute = 0;
    for (const auto& w : minuteWorstUs_) minute = std::max(minute, w[id]);
    pluginSlowestCallUs[id].store(minute, std::memory_order_relaxed);
    const double usPerSecond = windowNs > 0 ? static_cast<double>(s.ns) * 1e6 / static_cast<double>(windowNs) : 0;
    pluginCallUsPerSecond[id].store(clampedUs(static_cast<int64_t>(usPerSecond)), std::memory_order_relaxed);
  }
}

void SlowWatch::overBudget(unsigned id, const char* entryPoint, const EventParms& record, int64_t ns) noexcept {
  if (id == budgetExempt_) return;
  if (overCount_ < kOverBudgetKept) over_[overCount_] = {id, entryPoint, record.type, record.deviceId, record.length, ns};
  ++overCount_;
}

}  // namespace hv::core
