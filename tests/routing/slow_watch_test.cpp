// The slow watch, window by window with times the test makes up: a plugin
// whose calls hold the records up is named once per episode and again with the
// episode's totals when it ends; a bursty one (one slow call among fast ones),
// a fast one and a busy one that keeps up are not. Each window publishes every
// plugin's share of the dispatcher and its slowest call of the last minute.
// Through the real dispatcher, a consumer that takes 50 ms a frame is named.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/counters.h"
#include "plugins/plugin.h"
#include "routing/slow_watch.h"
#include "support/core_test.h"
#include "support/running_core.h"
#include "support/text_match.h"

namespace {

using namespace hv::core;
using namespace std::chrono_literals;
using TimePoint = SlowWatch::TimePoint;

constexpr unsigned kSlowId = 0x31;
constexpr int64_t kMs = 1'000'000;

// One window's deliveries to the watched plugin: `records` records taken from
// the queue, every `every`-th delivered to it in `callMs`, one of those in
// `burstMs` instead (0: none), while the queue grew by `growth`.
struct Window {
  unsigned records = 125;  // 25 a second
  unsigned every = 1;
  double callMs = 0.2;
  double burstMs = 0;
  unsigned growth = 0;
};

class SlowWatchTest : public hv::test::CoreTest {
protected:
  void SetUp() override {
    // A plugin record for the name only: nothing is loaded.
    auto p = Plugin::CreateAndLoad("/nonexistent/SlowPI.so", &DvrCore::eventReceiver, "");
    p->info.identifier = kSlowId << 16;
    hv::test::addPlugin(core, std::move(p));
    hv::test::drainTexts(core);
    watch.begin(now);
  }
  void TearDown() override { hv::test::clearPlugins(core); }

  void play(const Window& w) {
    bool burst = w.burstMs > 0;
    for (unsigned r = 0; r < w.records; ++r) {
      if (r % w.every == 0) {
        watch.delivered(kSlowId, static_cast<int64_t>((burst ? w.burstMs : w.callMs) * kMs));
        burst = false;
      }
      watch.recordDone(TimePoint{}, queue);  // no clock reading: the window ends below
    }
    queue += w.growth;
    now += kSlowWindow;
    watch.endWindow(now, queue);
  }
  // The core's lines about the watched plugin since the last call.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& t : hv::test::drainTexts(core))
      if (t.text.find("31:SlowPI") != std::string::npos) out.push_back(t.text);
    return out;
  }

  SlowWatch watch;
  TimePoint now = TimePoint{} + 1000s;
  unsigned queue = 0;
};

TEST_F(SlowWatchTest, NamesAPluginWhoseCallsHoldUpTheRecordsAndNoOther) {
  struct Case {
    const char* name;
    Window w;
    bool named;
  } cases[] = {
      // 50 ms a frame at 25 frames a second: it takes all of the dispatcher's
      // time, 100 records a window, and the queue grows.
      {"steadily slow", {.records = 100, .callMs = 50, .growth = 25}, true},
      // 30 ms a frame: three quarters of the dispatcher while the queue grows.
      {"most of the dispatcher, the queue growing", {.callMs = 30, .growth = 3}, true},
      // Every fifth record, 50 ms each: a quarter of the dispatcher, but more
      // than the 40 ms each incoming record may take.
      {"over each record's time", {.every = 5, .callMs = 50}, true},
      {"bursty: one 400 ms call among fast ones", {.callMs = 0.1, .burstMs = 400}, false},
      {"bursty, the queue growing behind the burst", {.callMs = 0.1, .burstMs = 3000, .growth = 60}, false},
      {"fast", {.callMs = 0.2}, false},
      // 24 ms of each 40: busy, but it keeps up.
      {"busy, keeping up", {.callMs = 24}, false},
      // Slow calls, but too few to tell a steady plugin from a burst.
      {"three slow calls", {.records = 3, .callMs = 500, .growth = 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue = 0;
    const uint32_t episodes = pluginSlowEpisodes[kSlowId].load();
    watch.begin(now);
    for (int i = 0; i < 3; ++i) play(c.w);
    EXPECT_EQ(watch.slow(kSlowId), c.named);
    // Counted for the plugin's metrics as it is said: once per episode.
    EXPECT_EQ(pluginSlowEpisodes[kSlowId].load() - episodes, c.named ? 1u : 0u);
    const auto said = lines();
    if (!c.named) {
      EXPECT_TRUE(said.empty()) << said.front();
      continue;
    }
    // Once per episode, whatever the number of windows.
    ASSERT_EQ(said.size(), 1u);
    const auto share = static_cast<int>(c.w.records / c.w.every * c.w.callMs * 100 / 5000);
    const std::string expected = "31:SlowPI is slow: " + std::to_string(static_cast<int>(c.w.callMs)) +
                                 ".0 ms a call on average, the worst " + std::to_string(static_cast<int>(c.w.callMs)) +
                                 ".0 ms, " + std::to_string(share) + "% of the dispatcher's time over 5 s; the queue " +
                                 "grew by " + std::to_string(c.w.growth) + " records";
    EXPECT_EQ(said[0], expected);
    watch.finish(now, queue);
    lines();
  }
}

TEST_F(SlowWatchTest, AnEpisodeEndsWithItsTotalsWhenThePluginKeepsUpAgain) {
  play({.records = 100, .callMs = 50, .growth = 25});
  play({.records = 100, .callMs = 40, .burstMs = 80, .growth = 5});
  ASSERT_EQ(lines().size(), 1u);
  play({.callMs = 0.5});
  EXPECT_FALSE(watch.slow(kSlowId));
  const auto said = lines();
  ASSERT_EQ(said.size(), 1u);
  // Two slow windows of 100 calls: 9 s in calls of the 10 s, the worst the burst.
  EXPECT_EQ(said[0], "31:SlowPI is no longer slow after 10 s: 200 calls, 9.0 s in calls (45.2 ms on average, the worst "
                     "80.0 ms, 90% of the dispatcher's time); the queue grew by 30 records");
  // A new episode is named afresh.
  play({.records = 100, .callMs = 50, .growth = 25});
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(SlowWatchTest, TheDispatchersStopEndsAnEpisodeStillOpen) {
  play({.records = 100, .callMs = 50, .growth = 25});
  lines();
  watch.finish(now + 2s, 0);
  const auto said = lines();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(hv::test::containsMatch(said[0], "^31:SlowPI was still slow when the dispatcher stopped after 7 s: "
                                               "100 calls, 5.0 s in calls "))
      << said[0];
  watch.finish(now + 3s, 0);
  EXPECT_TRUE(lines().empty());
}

// What the status page shows: microseconds in calls per second of the last
// window, and the slowest call of the last twelve windows (a minute).
TEST_F(SlowWatchTest, PublishesEachPluginsShareAndItsSlowestCallOfTheLastMinute) {
  play({.callMs = 2, .burstMs = 30});
  EXPECT_EQ(pluginCallUsPerSecond[kSlowId].load(), (124 * 2 + 30) * 1000 / 5);
  EXPECT_EQ(pluginSlowestCallUs[kSlowId].load(), 30'000u);
  EXPECT_EQ(pluginSlowestCallUs[kSlowId + 1].load(), 0u) << "a plugin never called";
  for (unsigned i = 1; i < kSlowMinuteWindows; ++i) play({.callMs = 2});
  EXPECT_EQ(pluginSlowestCallUs[kSlowId].load(), 30'000u) << "the burst is within the last minute";
  play({.callMs = 2});
  EXPECT_EQ(pluginSlowestCallUs[kSlowId].load(), 2'000u) << "the burst is over a minute old";
  EXPECT_EQ(pluginCallUsPerSecond[kSlowId].load(), 125u * 2 * 1000 / 5);
  // A dispatcher that starts again starts from nothing.
  watch.begin(now);
  EXPECT_EQ(pluginCallUsPerSecond[kSlowId].load(), 0u);
  EXPECT_EQ(pluginSlowestCallUs[kSlowId].load(), 0u);
}

// Deliveries over the budget are kept for the test kit, the exempt plugin's
// never; without a budget none are.
TEST_F(SlowWatchTest, KeepsTheDeliveriesOverTheBudget) {
  EventParms record = makeEvent();
  record.type = kConfig;
  record.length = 962;
  EXPECT_FALSE(watch.delivered(kSlowId, 3'600'000 * kMs)) << "no budget by default";
  watch.setBudget(5 * kMs, 0xFE);
  EXPECT_FALSE(watch.delivered(kSlowId, 5 * kMs));
  ASSERT_TRUE(watch.delivered(kSlowId, 12 * kMs));
  watch.overBudget(kSlowId, "IOCTL", record, 12 * kMs);
  ASSERT_TRUE(watch.delivered(0xFE, 12 * kMs));
  watch.overBudget(0xFE, "OnEvent", record, 12 * kMs);
  ASSERT_EQ(watch.overBudgetCount(), 1u);
  const OverBudget& d = watch.overBudgetKept()[0];
  EXPECT_EQ(d.pluginId, kSlowId);
  EXPECT_STREQ(d.entryPoint, "IOCTL");
  EXPECT_EQ(d.type, kConfig);
  EXPECT_EQ(d.length, 962u);
  EXPECT_EQ(d.ns, 12 * kMs);
  for (unsigned i = 0; i < SlowWatch::kOverBudgetKept + 4; ++i) watch.overBudget(kSlowId, "OnEvent", record, 6 * kMs);
  EXPECT_EQ(watch.overBudgetCount(), SlowWatch::kOverBudgetKept + 5);
  EXPECT_EQ(watch.overBudgetKept()[0].ns, 12 * kMs) << "the first ones are kept";
  watch.setBudget(0, 0xFE);
  EXPECT_FALSE(watch.delivered(kSlowId, 3'600'000 * kMs));
}

// 50 ms over each frame while `slowFrames` is set.
std::atomic<bool> slowFrames{false};
int32_t fiftyMsAFrame(const EventParms* e) {
  if (slowFrames.load() && e->type == kVideo) std::this_thread::sleep_for(50ms);
  return 0;
}

class SlowPluginInARunningCore : public RunningCore {};

// 150 frames queued at once are 7.5 s of work: when the dispatcher's first
// window ends, the plugin has taken all of its time and the queue is still
// long. Sleeping only makes a loaded machine's run slower, never faster.
TEST_F(SlowPluginInARunningCore, IsNamedWithinAWindowAndItsEpisodeEndsByTheStop) {
  auto& slow = plugin("CamSlowPI.so", 0x00330000);
  slow.info.videoMask = kConsumesLive;
  slow.eventHook = &fiftyMsAFrame;
  slowFrames = true;
  start({"CamSlowPI.so"});
  for (int i = 0; i < 150; ++i)
    ASSERT_EQ(send(record({.type = kVideo, .deviceId = 0x00310000, .payload = "frame"})), 0);
  ASSERT_TRUE(waitForConsole("33:CamSlowPI is slow: ")) << console();
  slowFrames = false;
  stop();
  const std::string out = console();
  EXPECT_TRUE(hv::test::containsMatch(out, "33:CamSlowPI is slow: [0-9]+\\.[0-9] ms a call on average, the worst "
                                           "[0-9]+\\.[0-9] ms, [0-9]+% of the dispatcher's time over [0-9]+ s; "
                                           "the queue grew by [1-9][0-9]* records\n"))
      << out;
  EXPECT_TRUE(hv::test::containsMatch(out, "33:CamSlowPI (is no longer slow|was still slow when the dispatcher "
                                           "stopped) after [0-9]+ s: [0-9]+ calls, "))
      << out;
}

}  // namespace
