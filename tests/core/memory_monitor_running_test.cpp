// The memory monitor in a running core with a parent socket and real plugin
// libraries: the start-up alarm, throttling that switches itself on a real
// resident size, and the end of the checks at Stop.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>


#include "core/memory_monitor.h"
#include "core/readings.h"
#include "events/checked_refs.h"
#include "support/core_access.h"
#include "support/running_core.h"
#include "support/text_match.h"
#include "support/wait_until.h"

namespace {

using namespace hv::core;
using hv::test::waitUntil;

// What the watching plugin saw of each alarm.
struct SeenAlarm {
  std::string text;
  uint32_t deviceId, flags, type;
};
std::mutex seenMutex;
std::vector<SeenAlarm> seen;

int32_t watchAlarms(const EventParms* e) {
  if ((e->type & ~kVariant) != kAlarm) return 0;  // the start-up configuration document
  std::lock_guard lock(seenMutex);
  seen.push_back({std::string(e->data, e->length), e->deviceId, e->flags, e->type});
  return 0;
}

std::vector<SeenAlarm> seenAlarms() {
  std::lock_guard lock(seenMutex);
  return seen;
}

bool seenAlarmWith(const std::string& part) {
  for (const auto& a : seenAlarms()) {
    if (a.text.find(part) != std::string::npos) return true;
  }
  return false;
}

// The real readings, with a steady clock the test can move forward and a
// count of the memory checks.
std::atomic<int64_t> steadyOffsetNs{0};
std::atomic<unsigned> checks{0};

class MonitorRunning : public RunningCore {
protected:
  void SetUp() override {
    RunningCore::SetUp();
    {
      std::lock_guard lock(seenMutex);
      seen.clear();
    }
    steadyOffsetNs = 0;
    checks = 0;
    systemReadings = realReadings();
    systemReadings.steadyNow = [] {
      return std::chrono::steady_clock::now() + std::chrono::nanoseconds(steadyOffsetNs.load());
    };
    systemReadings.residentBytes = [] {
      ++checks;
      return getHeapAlloc();
    };
    plugin("plugins/LogPI.so", 0x00100000);
    auto& watch = plugin("Watch.so", 0x00020000);
    watch.info.alarmMask = kConsumesLive;
    watch.eventHook = &watchAlarms;
  }
  void TearDown() override {
    RunningCore::TearDown();
    systemReadings = realReadings();
  }
  // Moves the status report's and the monitor's clock on.
  static void jump(std::chrono::seconds s) { steadyOffsetNs += std::chrono::nanoseconds(s).count(); }
};

TEST_F(MonitorRunning, StartUpAlarmTellsThePluginsTheCurrentState) {
  start({"Watch.so"});
  ASSERT_TRUE(waitUntil([] { return !seenAlarms().empty(); }));
  const SeenAlarm a = seenAlarms().front();
  const auto m =
      hv::test::firstMatch(a.text, R"re(^<hDVR><Memory ID="-2147483648" Throttling="0" Time="(\d+)" mseTime="(\d+)"/></hDVR>$)re");
  ASSERT_FALSE(m.empty()) << a.text;
  EXPECT_EQ(std::stoll(m[2]) / 1000, std::stoll(m[1])) << "Time and mseTime from one reading";
  const auto nowS = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  EXPECT_LE(std::stoll(m[1]), nowS);
  EXPECT_GE(std::stoll(m[1]), nowS - 30);
  EXPECT_EQ(a.deviceId, kNoDevice);
  EXPECT_EQ(a.type, kAlarm);
  EXPECT_EQ(a.flags, kLive | kXmlPayload);
}

TEST_F(MonitorRunning, NoStartUpAlarmWhenThrottlingIsDisabled) {
  plugin("Drain.so", 0x00040000);
  // The switch comes from core.xml, which Run reads before its first check.
  {
    std::ofstream coreXml(workDir.path() / "core.xml");
    coreXml << "<?xml?>\n<hDVR><Memory Throttling=\"0\"/></hDVR>\n";
  }
  systemReadings.forcedLimit = 1;  // every reading is above it
  start({"Watch.so", "Drain.so"});
  ASSERT_TRUE(waitUntil([] { return checks.load() >= 1; }));
  drain(0x00040000, "Drain.so");
  EXPECT_TRUE(seenAlarms().empty());
  EXPECT_FALSE(hv::test::switches(*core).throttling);
  EXPECT_EQ(send(record({.type = kVideo, .deviceId = 0x00050001, .payload = "frame"})), 0);
}

TEST_F(MonitorRunning, ATinyLimitDropsLiveVideoAndTheStatusLineCountsIt) {
  systemReadings.forcedLimit = 1 << 20;  // the real resident size is far above 1 MiB
  start({"Watch.so"});
  ASSERT_TRUE(waitForConsole("memory limits, throttling:1MiB stack:")) << console();

  // The first check, a second after the first run, finds the process too large.
  ASSERT_TRUE(waitUntil([] { return seenAlarmWith("Throttling=\"1\""); })) << console();
  EXPECT_TRUE(waitForConsole("available system memory is low, throttling audio/video"));
  EXPECT_TRUE(hv::test::switches(*core).throttling);

  EXPECT_EQ(send(record({.type = kVideo, .deviceId = 0x00050001, .payload = "frame"})), 5);
  EXPECT_EQ(send(record({.type = kVideo, .deviceId = 0x00050001, .payload = "frame"})), 5);
  EXPECT_EQ(send(record({.type = kVideo, .deviceId = 0x00050001, .payload = "frame"})), 5);
  EXPECT_EQ(send(record({.type = kAudio, .deviceId = 0x00050001, .payload = "pcm"})), 5);
  EXPECT_EQ(send(record({.type = kAudio, .deviceId = 0x00050001, .payload = "pcm"})), 5);
  EXPECT_EQ(send(record({.type = kVideo, .flags = kStored, .deviceId = 0x00050001, .payload = "stored"})), 0);

  // The start-up line has gone out already; a minute later the next one
  // counts the dropped frames.
  ASSERT_TRUE(waitForConsole("InQ:")) << console();
  jump(std::chrono::seconds(60));
  EXPECT_TRUE(waitForConsole("throttled[v:3 a:2]")) << console();
}

// The first delivery of "hold" to Slow waits until the test lets it go.
std::mutex holdMutex;
std::condition_variable holdCond;
bool held = false, released = false;
int32_t holdOnce(const EventParms* e) {
  if (std::string_view(e->data, e->length) != "hold") return 0;
  std::unique_lock lock(holdMutex);
  held = true;
  holdCond.notify_all();
  holdCond.wait(lock, [] { return released; });
  return 0;
}

TEST_F(MonitorRunning, AfterStopNoFurtherChecks) {
  held = released = false;
  auto& slow = plugin("Slow.so", 0x00030000);
  slow.info.alarmMask = kConsumesLive;
  slow.eventHook = &holdOnce;
  start({"Watch.so", "Slow.so"});
  ASSERT_TRUE(waitUntil([] { return checks.load() >= 1; }));

  // Keep the dispatcher, and so Run, busy while the I/O thread goes on.
  ASSERT_EQ(send(record({.type = kAlarm, .deviceId = 0x00050001, .payload = "hold"})), 0);
  {
    std::unique_lock lock(holdMutex);
    ASSERT_TRUE(holdCond.wait_for(lock, std::chrono::seconds(20), [] { return held; }));
  }
  core->Stop();
  // Runs on the I/O thread after Stop's cancellation.
  std::atomic<bool> probed{false};
  std::size_t outstanding = 99;
  unsigned checksAtProbe = 0;
  hv::test::onIoThread(*core, [&] {
    outstanding = hv::test::cancelMemoryMonitor(*core);
    checksAtProbe = checks.load();
    probed = true;
  });
  const bool ran = waitUntil([&] { return probed.load(); });
  {
    std::lock_guard lock(holdMutex);
    released = true;
  }
  holdCond.notify_all();
  ASSERT_TRUE(ran);
  EXPECT_EQ(outstanding, 0u) << "the monitor re-armed its timer after Stop";
  runner.join();
  EXPECT_EQ(checks.load(), checksAtProbe);
}

// When a low-memory episode starts, the next Warning names the plugins that
// hold the most event memory: estimated from the references ("~"), exact in
// checked mode.
std::atomic<bool> overLimit{false};

class HoldersAtLowMemory : public MonitorRunning, public ::testing::WithParamInterface<bool> {
protected:
  void TearDown() override {
    MonitorRunning::TearDown();
    checked::setEnabled(false);
  }
};

TEST_P(HoldersAtLowMemory, TheEpisodeNamesTheTopHolders) {
  const bool checkedMode = GetParam();
  checked::setEnabled(checkedMode);
  auto& keep = plugin("Keep.so", 0x00210000);
  keep.info.alarmMask = kConsumesLive;
  keep.keep = 1;
  overLimit = false;
  systemReadings.forcedLimit = 1u << 30;
  systemReadings.residentBytes = [] { return overLimit.load() ? 2u << 30 : getHeapAlloc(); };
  start({"Watch.so", "Keep.so"});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(send(record({.type = kAlarm, .deviceId = 0x00050001, .payload = "alarm!"})), 0);
  drain(0x00210000, "Keep.so");
  overLimit = true;
  ASSERT_TRUE(waitForConsole("top holders of event memory: ")) << console();
  const std::string out = console();
  EXPECT_LT(out.find("available system memory is low, throttling audio/video"),
            out.find("top holders of event memory: "));
  const std::string bytes = checkedMode ? "[0-9]" : "~[0-9]";
  EXPECT_TRUE(hv::test::containsMatch(out, "top holders of event memory: 21:Keep [0-9]+ references \\(" + bytes))
      << out;
  giveBackAllKept(0x00210000, "Keep.so");
}

INSTANTIATE_TEST_SUITE_P(Monitor, HoldersAtLowMemory, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Checked" : "Counted"; });

}  // namespace
