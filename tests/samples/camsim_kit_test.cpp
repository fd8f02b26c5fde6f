// CamSimPI under the test kit: numbered frames on a steady schedule with a key
// frame every second's worth, a motion alarm every AlarmSeconds' worth, its
// counts at Unload; under low memory it counts the frames the core dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <hvcore/testkit.h>

#include "sample.h"
#include "support/text_match.h"

using namespace hv::core;
using hv::testkit::Event;
using hv::testkit::Kit;

namespace {

// 100 frames/s of 64 bytes and an alarm every second: one per 100 frames.
hv::testkit::Options camera(bool lowMemory = false) {
  hv::testkit::Options o;
  o.plugin = LIB_CAMSIMPI;
  o.settings = "<CamSimPI FramesPerSecond=\"100\" FrameBytes=\"64\" AlarmSeconds=\"1\"/>";
  o.lowMemory = lowMemory;
  return o;
}

sample::FrameHeader headerOf(const Event& e) {
  sample::FrameHeader h{};
  std::memcpy(&h, e.payload.data(), std::min(e.payload.size(), sizeof h));
  return h;
}

TEST(CamSimPI, SendsNumberedFramesKeyFramesAndAMotionAlarmThenCountsThemAtUnload) {
  Kit kit(camera());
  ASSERT_TRUE(kit.start());
  EXPECT_EQ(kit.pluginId(), 0x31u);
  ASSERT_TRUE(kit.waitForLog("CamSimPI: 100 frames/s of 64 bytes, a motion alarm every 1 s"));

  uint32_t frames = 0;
  while (frames < 100) {
    auto e = kit.next();
    ASSERT_TRUE(e) << "after frame " << frames;
    ASSERT_EQ(e->type, kVideo) << e->payload;
    EXPECT_EQ(e->flags, kLive);
    ASSERT_EQ(e->payload.size(), 64u);
    const sample::FrameHeader h = headerOf(*e);
    EXPECT_EQ(h.magic, sample::kFrameMagic);
    EXPECT_EQ(h.number, ++frames);
    EXPECT_EQ(e->frameKind, frames % 100 == 1 ? 1 : 2) << frames;
    EXPECT_EQ(uint64_t(e->timeSec) * 1000 + e->timeMs, h.timeMs);
  }
  // The alarm follows the frame that completes its second.
  auto alarm = kit.next();
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->type, kAlarm);
  EXPECT_EQ(alarm->flags, kLive | kXmlPayload);
  EXPECT_EQ(alarm->payload, "<Alarm Type=\"Motion\" Source=\"CamSimPI\" Frame=\"100\"/>");

  EXPECT_TRUE(kit.stop().clean());
  // Logged in Unload, when only the console is left to show it.
  const std::string console = kit.console();
  const auto m = hv::test::firstMatch(
      console, R"(CamSimPI: produced (\d+) frames: (\d+) accepted, 0 dropped by throttling, (\d+) refused; (\d+) alarms)");
  ASSERT_FALSE(m.empty()) << console;
  EXPECT_GE(std::stoul(m[1]), 100u);
  EXPECT_EQ(std::stoul(m[1]), std::stoul(m[2]) + std::stoul(m[3]));
  EXPECT_GE(std::stoul(m[4]), 1u);
}

// The memory limit at one byte: the core drops live video, the camera says so
// once and counts every drop.
TEST(CamSimPI, CountsTheFramesTheCoreDropsUnderLowMemory) {
  Kit kit(camera(true));
  ASSERT_TRUE(kit.start());
  ASSERT_TRUE(kit.waitForLog("CamSimPI: the core throttles live video: dropping frames from frame "));
  EXPECT_TRUE(kit.stop().clean());
  const std::string all = kit.console();
  const auto m = hv::test::firstMatch(all, R"(CamSimPI: produced (\d+) frames: (\d+) accepted, (\d+) dropped by throttling)");
  ASSERT_FALSE(m.empty()) << all;
  EXPECT_GT(std::stoul(m[3]), 0u) << all;
  // What the core did not drop reached the kit.
  size_t video = 0;
  for (const auto& e : kit.events()) video += e.type == kVideo;
  EXPECT_EQ(video, std::stoul(m[2])) << all;
}

// The low-memory state switched while the core runs (Kit::setLowMemory): the
// core starts dropping at the monitor's next check and stops after the
// switch goes off, and the camera sees both.
TEST(CamSimPI, SeesTheCoreDropFramesWhileTheKitSwitchesLowMemoryOn) {
  Kit kit(camera());
  ASSERT_TRUE(kit.start());
  ASSERT_TRUE(kit.next());  // frames flow
  kit.setLowMemory(true);
  ASSERT_TRUE(kit.waitForLog("CamSimPI: the core throttles live video: dropping frames from frame "));
  kit.setLowMemory(false);
  ASSERT_TRUE(kit.waitForLog("CamSimPI: frames flow again after "));
  EXPECT_TRUE(kit.stop().clean());
  const std::string all = kit.console();
  const auto m = hv::test::firstMatch(all, R"(CamSimPI: produced (\d+) frames: (\d+) accepted, (\d+) dropped by throttling)");
  ASSERT_FALSE(m.empty()) << all;
  EXPECT_GT(std::stoul(m[3]), 0u) << all;
}

}  // namespace
