// ClipPI under the test kit: a real key frame (made by GStreamer's own
// encoder) becomes a still picture document 320 pixels wide; a damaged key
// frame is said once and does not stop the next still; and a clip request
// alarm from another plugin becomes the search a clip is made from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <hvcore/testkit.h>

#include "sample.h"
#include "support/process.h"

using namespace hv::core;
using hv::testkit::Event;
using hv::testkit::Kit;
using hv::testkit::Record;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// GLib keeps the quark block it outgrows (see rtspcam_kit_test.cpp).
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace {

// One 640x360 key frame as a camera sends it: parameter sets and the IDR
// slice in Annex B. Empty when gst-launch-1.0 is missing.
std::string keyFrame(const fs::path& folder) {
  const auto launcher = hv::test::onPath("gst-launch-1.0");
  if (!launcher) return {};
  const fs::path file = folder / "key.h264";
  hv::test::Process p({*launcher, "-q", "videotestsrc", "num-buffers=1", "pattern=smpte", "!",
                       "video/x-raw,width=640,height=360", "!", "x264enc", "!",
                       "video/x-h264,stream-format=byte-stream,alignment=au", "!", "filesink",
                       "location=" + file.string()});
  EXPECT_EQ(p.exitCode(60s), 0) << p.all(1s);
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Record keyFrameRecord(std::string frame) {
  Record r = Record::video(std::move(frame));
  r.frameKind = 1;
  r.timeSec = 1797561000;
  r.timeMs = 250;
  return r;
}

// The still documents ClipPI sent so far.
std::vector<sample::Still> stills(const Kit& kit) {
  std::vector<sample::Still> out;
  for (const Event& e : kit.events()) {
    if ((e.type & ~kVariant) != kAnalytic) continue;
    auto still = sample::parseStill(e.payload);
    EXPECT_TRUE(still.has_value()) << e.payload.substr(0, 200);
    if (still) out.push_back(std::move(*still));
  }
  return out;
}

TEST(ClipKit, MakesAStillOfAKeyFrameAndSaysADamagedOneOnce) {
  const fs::path folder = fs::temp_directory_path() / ("hvclipkit-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string key = keyFrame(folder);
  fs::remove_all(folder);
  if (key.empty()) GTEST_SKIP() << "gst-launch-1.0 is missing: tools/deps.sh gstreamer installs it";
  ASSERT_GT(key.size(), 100u);

  hv::testkit::Options o;
  o.plugin = LIB_CLIPPI;
  o.settings = "<ClipPI StillSeconds=\"1\"/>";
  o.deliveryBudget = hv::testkit::Millis(0);  // GStreamer's first start is on the worker, but timing is not the point
  Kit kit(o);
  ASSERT_TRUE(kit.start());
  const uint32_t camera = pluginIdentifier(kit.kitPluginId());

  // A damaged key frame: said once, and the next damaged one is not said again.
  std::string damaged(69, '\x5a');  // a start code, an IDR slice's header, then nothing a decoder can use
  const char start[] = {0, 0, 0, 1, 0x65};
  std::memcpy(damaged.data(), start, sizeof start);
  ASSERT_EQ(kit.send(keyFrameRecord(damaged)), kQueued);
  ASSERT_TRUE(kit.waitForLog("no still from its key frame", hv::testkit::Millis(20000)));
  std::this_thread::sleep_for(1200ms);  // the next still is due a second after the last
  ASSERT_EQ(kit.send(keyFrameRecord(damaged)), kQueued);
  std::this_thread::sleep_for(1200ms);

  // A whole key frame: one still, the frame's time, 320 wide in the
  // picture's shape; a second key frame within the period makes none.
  ASSERT_EQ(kit.send(keyFrameRecord(key)), kQueued);
  ASSERT_EQ(kit.send(keyFrameRecord(key)), kQueued);
  ASSERT_TRUE(kit.next(hv::testkit::Millis(20000)).has_value());
  ASSERT_TRUE(kit.settle());
  const auto made = stills(kit);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].camera, camera);
  EXPECT_EQ(made[0].timeMs, 1797561000250u);
  EXPECT_EQ(made[0].width, 320u);
  EXPECT_EQ(made[0].height, 180u);
  EXPECT_EQ(made[0].jpeg.substr(0, 2), "\xff\xd8");

  unsigned said = 0;
  for (const auto& line : kit.logs()) {
    if (line.text.find("no still from its key frame") != std::string::npos) ++said;
    EXPECT_EQ(line.text.find("no still pictures from now on"), std::string::npos) << line.text;
  }
  EXPECT_EQ(said, 1u);
  // Every key frame kept for a still was given back.
  EXPECT_TRUE(kit.stop().clean());
}

// Another plugin asks as the status page does: the alarm becomes ClipPI's
// search for that camera and span, answered here by the kit as the storage.
TEST(ClipKit, TakesAClipRequestAlarmFromAnotherPlugin) {
  hv::testkit::Options o;
  o.plugin = LIB_CLIPPI;
  o.settings = "<ClipPI StillSeconds=\"0\" StoragePlugin=\"" + std::to_string(hv::testkit::kKitPluginId) + "\"/>";
  o.answersSearches = true;
  Kit kit(o);
  ASSERT_TRUE(kit.start());

  ASSERT_EQ(kit.send(Record::alarm("<Alarm Type=\"ClipRequest\" Source=\"KitPI\" Camera=\"00350001\"/>")), kQueued);
  ASSERT_TRUE(kit.waitForLog("a clip request from fe without Camera, From and To"));

  ASSERT_EQ(kit.send(Record::alarm(sample::clipRequestAlarm("KitPI", 0x00350001, 1000, 2000))), kQueued);
  auto asked = kit.nextSearchRequest();
  ASSERT_TRUE(asked.has_value());
  sample::SpanRequest span{};
  ASSERT_EQ(asked->request().payload.size(), sizeof span);
  std::memcpy(&span, asked->request().payload.data(), sizeof span);
  EXPECT_EQ(span.magic, sample::kSpanMagic);
  EXPECT_EQ(span.deviceId, 0x00350001u);
  EXPECT_EQ(span.fromMs, 1000u);
  EXPECT_EQ(span.toMs, 2000u);
  // The end of the results, with nothing before it.
  Record end;
  end.type = kVideo;
  EXPECT_EQ(asked->send(end), kQueued);
  asked->finish();
  EXPECT_TRUE(kit.waitForLog("ClipPI: no video for camera 00350001 from 1970-01-01T00:00:01.000Z to "
                             "1970-01-01T00:00:02.000Z: nothing written"));
  EXPECT_TRUE(kit.stop().clean());
}

}  // namespace
