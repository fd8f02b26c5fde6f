// The dispatcher held inside one plugin: the watch names the plugin when the
// call has lasted a second and again when it returns, blames no plugin for the
// core's own work and never waits for the queue's lock; a stop that finds a
// backlog says how large it is and how it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "config/store_seam.h"
#include "core/counters.h"
#include "core/readings.h"
#include "support/core_access.h"
#include "support/running_core.h"
#include "support/text_match.h"
#include "support/wait_until.h"

namespace {

using namespace hv::core;

constexpr uint32_t kSender = 0x00310000;

// Slow's deliveries: "hold" waits until the test lets it go; "jump" moves the
// core's steady clock on by six seconds.
std::mutex holdMutex;
std::condition_variable holdCond;
bool held = false, released = false;
std::atomic<int64_t> offsetNs{0};

int32_t slowDelivery(const EventParms* e) {
  const std::string_view text(e->data, e->length);
  if (text == "jump") offsetNs += std::chrono::nanoseconds(std::chrono::seconds(6)).count();
  if (text != "hold") return 0;
  std::unique_lock lock(holdMutex);
  held = true;
  holdCond.notify_all();
  holdCond.wait(lock, [] { return released; });
  return 0;
}

class StallWatch : public RunningCore {
protected:
  void SetUp() override {
    RunningCore::SetUp();
    held = released = false;
    offsetNs = 0;
    systemReadings = realReadings();
    systemReadings.steadyNow = [] { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offsetNs.load()); };
    auto& slow = plugin("Slow.so", 0x00330000);
    slow.info.videoMask = kConsumesLive;
    slow.eventHook = &slowDelivery;
    start({"Slow.so"});
  }
  void TearDown() override {
    release();
    sync.open();
    RunningCore::TearDown();
    systemReadings = realReadings();
  }
  void holdDispatcher() {
    ASSERT_EQ(send(record({.type = kVideo, .deviceId = kSender, .payload = "hold"})), 0);
    std::unique_lock lock(holdMutex);
    ASSERT_TRUE(holdCond.wait_for(lock, std::chrono::seconds(20), [] { return held; }));
  }
  static void release() {
    {
      std::lock_guard lock(holdMutex);
      released = true;
    }
    holdCond.notify_all();
  }
  void sendFrames(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(send(record({.type = kVideo, .deviceId = kSender, .payload = "frame"})), 0);
  }
  // Whether the watch has run on a tick that began after this call, within
  // the limit. The tick flags the status report after the watch; nothing
  // clears the flag while the dispatcher is held. The first flag may come
  // from a tick already under way, the second cannot.
  bool watchRan() {
    for (int round = 0; round < 2; ++round) {
      hv::test::set(*core, {.statusDue = false});
      if (!hv::test::waitUntil([this] { return hv::test::switches(*core).statusDue; })) return false;
    }
    return true;
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Made before the core starts, so that its start-up save passes through.
  hv::test::SyncGate sync;
};

TEST_F(StallWatch, ACallOverASecondIsNamedWhenItStartsAndWithItsTotalsWhenItEnds) {
  const uint32_t stalls = pluginStalls[0x33].load();
  holdDispatcher();
  sendFrames(5);
  ASSERT_TRUE(waitForConsole("33:Slow has been in OnEvent for ")) << console();
  EXPECT_TRUE(hv::test::containsMatch(console(), "33:Slow has been in OnEvent for [0-9]{4,} ms with 5 records "
                                                 "\\(25\\) queued behind it\n"))
      << console();
  EXPECT_EQ(pluginStalls[0x33].load() - stalls, 1u) << "one stall counted for the plugin's metrics";
  release();
  ASSERT_TRUE(waitForConsole("33:Slow returned from OnEvent after ")) << console();
  // The queue grew by the warning's own log record meanwhile.
  EXPECT_TRUE(hv::test::containsMatch(console(), "33:Slow returned from OnEvent after [0-9]{4,} ms; the queue "
                                                 "peaked at [56] records \\([0-9]+\\)\n"))
      << console();
}

// A configuration save that follows a delivery is the core's work: the word
// says so, and a save that takes seconds starts no episode in the plugin last
// called.
TEST_F(StallWatch, ASaveAfterADeliveryIsNotBlamedOnThatPlugin) {
  holdDispatcher();
  sync.arm();
  // A Modules delta queued behind the held call: a level that changes, so the
  // core saves core.xml as soon as Slow returns.
  const std::string delta =
      "<hDVR><Modules Delta=\"1\"><Module><Plugin ID=\"131072\" LogLevel=\"50\"/></Module></Modules></hDVR>";
  ASSERT_EQ(send(record({.type = kConfig, .flags = kLive | kXmlPayload, .deviceId = kSender, .payload = delta})), 0);
  release();
  ASSERT_TRUE(sync.waitUntilHeld()) << "the delta never made the core save";

  EXPECT_EQ(hv::test::switches(*core).dispatcherCall, kOutsidePlugins);
  // The watch sees the save under way, then again six seconds later.
  ASSERT_TRUE(watchRan());
  offsetNs += std::chrono::nanoseconds(std::chrono::seconds(6)).count();
  ASSERT_TRUE(watchRan());
  const std::string out = console();
  sync.open();
  // The hold itself may have lasted a second on a loaded machine: that episode
  // ended when Slow returned.
  EXPECT_EQ(count(out, "33:Slow has been in"), count(out, "33:Slow returned from")) << out;
}

// The watch reads the depth the intake and the dispatcher publish: whoever
// holds the queue's lock, the I/O thread goes on.
TEST_F(StallWatch, TheWatchNeverWaitsForTheQueueLock) {
  holdDispatcher();
  sendFrames(5);
  // The watch's own warning, if the wait is slow enough to bring one, would
  // queue a log record and so take the lock itself.
  hv::test::ScopedLevel quiet(*core, 0, Error);
  hv::test::withQueue(*core, [&](const auto&) { EXPECT_TRUE(watchRan()) << "the watch waited for the queue's lock"; });
}

TEST_F(StallWatch, AStopThatFindsABacklogSaysSoAndReportsProgress) {
  holdDispatcher();
  sendFrames(150);
  ASSERT_EQ(send(record({.type = kVideo, .deviceId = kSender, .payload = "jump"})), 0);
  sendFrames(20);
  core->Stop();
  release();
  runner.join();
  const std::string out = console();
  const auto m = hv::test::firstMatch(out, "draining ([0-9]+) queued records\n");
  ASSERT_FALSE(m.empty()) << out;
  EXPECT_GE(std::stoi(m[1]), 171);
  // After the clock jumped, the next record reports what is left: the 20 frames behind it.
  EXPECT_NE(out.find("draining: 20 queued records left\n"), std::string::npos) << out;
  EXPECT_LT(out.find("draining "), out.find("core stopping"));
}

TEST_F(StallWatch, AShortStopAndQuickDeliveriesSayNothing) {
  sendFrames(20);
  stop();
  const std::string out = console();
  EXPECT_EQ(out.find("draining"), std::string::npos) << out;
  EXPECT_EQ(out.find("has been in"), std::string::npos) << out;
}

}  // namespace
