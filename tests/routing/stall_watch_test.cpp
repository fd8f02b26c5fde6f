// The dispatcher held inside one plugin: the watch names the plugin when the
// call has lasted a second and again when it returns; a stop that finds a
// backlog says how large it is and how it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>

#include "core/readings.h"
#include "support/running_core.h"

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
};

TEST_F(StallWatch, ACallOverASecondIsNamedWhenItStartsAndWithItsTotalsWhenItEnds) {
  holdDispatcher();
  sendFrames(5);
  ASSERT_TRUE(waitForConsole("33:Slow has been in OnEvent for ")) << console();
  EXPECT_TRUE(std::regex_search(console(), std::regex("33:Slow has been in OnEvent for [0-9]{4,} ms with 5 records "
                                                      "\\(25\\) queued behind it\n")))
      << console();
  release();
  ASSERT_TRUE(waitForConsole("33:Slow returned from OnEvent after ")) << console();
  // The queue grew by the warning's own log record meanwhile.
  EXPECT_TRUE(std::regex_search(console(), std::regex("33:Slow returned from OnEvent after [0-9]{4,} ms; the queue "
                                                      "peaked at [56] records \\([0-9]+\\)\n")))
      << console();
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
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("draining ([0-9]+) queued records\n"))) << out;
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
