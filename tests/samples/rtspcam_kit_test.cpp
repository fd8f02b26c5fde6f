// RtspCamPI under the test kit against the test camera (rtsp-test-source) on
// loopback: real H.264 over RTSP becomes live video records, one access unit
// each, with the parameter sets before every key frame; a wrong URL, wrong
// credentials and a stream that is not H.264 each get their clear line; a
// camera that goes away is reconnected; and a frame the core refuses makes
// the plugin drop up to the next key frame.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <hvcore/testkit.h>

#include "support/process.h"
#include "support/test_camera.h"
#include "support/text_match.h"
#include "support/wait_until.h"

using namespace hv::core;
using hv::testkit::Event;
using hv::testkit::Kit;
using hv::test::nalTypes;
using namespace std::chrono_literals;

// GLib keeps the quark block it outgrows (readers may still hold it), which a
// leak checker reports once per process. GLib is built without frame
// pointers, so the checker's stacks end in its g_malloc: the leak can be told
// apart only by its library, and what the plugin allocates through GLib goes
// unchecked with it (its C++ allocations stay checked).
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace {

constexpr unsigned kPluginId = 0x35;
constexpr int kFps = 25;
constexpr int kGop = 25;

// The test camera at 320x180 and the tests' rate, with `extra` options.
class Source : public hv::test::TestCamera {
public:
  explicit Source(std::vector<std::string> extra = {}, int port = 0)
      : TestCamera(RTSP_TEST_SOURCE, withSize(std::move(extra)), port) {}

private:
  static std::vector<std::string> withSize(std::vector<std::string> extra) {
    std::vector<std::string> options{"--width", "320", "--height", "180", "--fps", std::to_string(kFps),
                                     "--gop", std::to_string(kGop)};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
  }
};

hv::testkit::Options camera(const std::string& settings) {
  hv::testkit::Options o;
  o.plugin = LIB_RTSPCAMPI;
  o.settings = settings;
  return o;
}

std::string one(const std::string& url, const std::string& more = "") {
  return "<RtspCamPI Url=\"" + url + "\" LatencyMs=\"50\"" + more + "/>";
}

// Camera 0's counts, logged at Unload: the line, then received, sent,
// dropped, refused and connections.
std::vector<std::string> unloadCounts(const std::string& console) {
  return hv::test::firstMatch(
      console, R"(RtspCamPI: camera 0: (\d+) frames received, (\d+) sent, (\d+) dropped, (\d+) refused; (\d+) connections)");
}

uint64_t timeMs(const Event& e) { return uint64_t(e.timeSec) * 1000 + e.timeMs; }

std::vector<Event> videoFrom(const std::vector<Event>& events, uint32_t deviceId) {
  std::vector<Event> video;
  for (const auto& e : events)
    if (e.type == kVideo && e.deviceId == deviceId) video.push_back(e);
  return video;
}

// Every key frame carries SPS and PPS before its IDR slice, and no other
// frame has an IDR slice.
void expectWellFormed(const std::vector<Event>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto types = nalTypes(frames[i].payload);
    auto at = [&](int type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
    const bool idr = at(5) < long(types.size());
    EXPECT_EQ(frames[i].frameKind, idr ? 1 : 2) << "frame " << i;
    EXPECT_EQ(frames[i].flags, kLive);
    if (idr) {
      EXPECT_LT(at(7), at(5)) << "frame " << i << ": SPS before the IDR slice";
      EXPECT_LT(at(8), at(5)) << "frame " << i << ": PPS before the IDR slice";
    }
  }
}

// Two cameras, over TCP and UDP, the second giving its parameter sets in the
// session description only: each sends its frames with its own device,
// opening on a key frame, SPS and PPS before every key frame's slice (the
// plugin puts the second camera's there), a key frame every GOP, at the
// stream's rate, in time order.
TEST(RtspCamPI, SendsEachCamerasAccessUnitsWithParameterSetsOnEveryKeyFrame) {
  Source source;
  Source sdpOnly({"--sdp-parameter-sets"});
  ASSERT_FALSE(source.url().empty());
  ASSERT_FALSE(sdpOnly.url().empty());
  Kit kit(camera("<RtspCamPI Url=\"" + source.url() + "\" LatencyMs=\"50\"><Camera Url=\"" + sdpOnly.url() +
                 "\" Transport=\"UDP\"/></RtspCamPI>"));
  ASSERT_TRUE(kit.start());
  EXPECT_EQ(kit.pluginId(), kPluginId);
  ASSERT_TRUE(kit.waitForLog("camera 0: streaming 320x180 at 25 fps"));
  ASSERT_TRUE(kit.waitForLog("camera 1: streaming 320x180 at 25 fps"));
  const uint32_t dev0 = pluginIdentifier(kPluginId), dev1 = dev0 | 1;
  // Three groups of pictures from each.
  constexpr size_t kFrames = 3 * kGop;
  ASSERT_TRUE(hv::test::waitUntil(
      [&] { return videoFrom(kit.events(), dev0).size() >= kFrames && videoFrom(kit.events(), dev1).size() >= kFrames; },
      30s));
  const auto before = std::chrono::system_clock::now();
  EXPECT_TRUE(kit.stop().clean());

  for (const uint32_t dev : {dev0, dev1}) {
    SCOPED_TRACE(dev == dev0 ? "camera 0 (TCP)" : "camera 1 (UDP)");
    const auto frames = videoFrom(kit.events(), dev);
    ASSERT_GE(frames.size(), kFrames);
    expectWellFormed(frames);
    ASSERT_EQ(frames[0].frameKind, 1) << "the first frame is a key frame";
    for (size_t i = 0; i < kFrames; ++i) EXPECT_EQ(frames[i].frameKind, i % kGop == 0 ? 1 : 2) << "frame " << i;
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_GE(timeMs(frames[i]), timeMs(frames[i - 1])) << "frame " << i;
    // The stream's times, 40 ms apart (the jitter buffer smooths them toward
    // the arrival times, so only about).
    const double span = double(timeMs(frames[kFrames - 1]) - timeMs(frames[0]));
    EXPECT_NEAR(span, (kFrames - 1) * 1000.0 / kFps, 0.1 * (kFrames - 1) * 1000.0 / kFps);
    // Mapped to the wall clock: the first frame is from this run.
    const auto last = std::chrono::system_clock::time_point(std::chrono::milliseconds(timeMs(frames.back())));
    EXPECT_LE(last, before + 1s);
    EXPECT_GE(last, before - 60s);
  }
  // Counted at Unload, on the console.
  EXPECT_NE(kit.console().find("RtspCamPI: camera 1: "), std::string::npos);
}

// What is wrong, said once, in a line that names it; the password in none.
TEST(RtspCamPI, SaysClearlyWhatIsWrongWithACameraAndNeverLogsItsPassword) {
  Source secured({"--user", "viewer", "--password", "s3cret-pw"});
  Source mjpeg({"--mjpeg"});
  ASSERT_FALSE(secured.url().empty());
  ASSERT_FALSE(mjpeg.url().empty());
  const std::string withCredentials = "rtsp://viewer:s3cret-pw@" + secured.url().substr(7);
  struct Case {
    const char* what;
    std::string cameras;
    std::string line;
  } cases[] = {
      {"wrong password", one(secured.url(), " User=\"viewer\" Password=\"wr0ng-pw\""),
       "camera 0: the camera refused the credentials (401 Unauthorized): check User and Password: " + secured.url()},
      {"no credentials", one(secured.url()), "(401 Unauthorized)"},
      {"wrong path", one(withCredentials + "-nothing-here"),
       "camera 0: the camera has no such stream (404 Not Found): check the URL's path: " + secured.url() +
           "-nothing-here"},
      {"not H.264", one(mjpeg.url()), "camera 0: the stream is not H.264 (the camera offers JPEG): " + mjpeg.url()},
      {"nobody listening", one("rtsp://127.0.0.1:1/cam"), "camera 0: cannot reach the camera: rtsp://127.0.0.1:1/cam"},
      // Not retried: no attempt could succeed.
      {"not an RTSP URL", one("http://viewer:s3cret-pw@127.0.0.1/cam"),
       "camera 0: not an RTSP URL (rtsp://host[:port]/path): http://127.0.0.1/cam"},
      // The right credentials, as settings and in the URL: it streams.
      {"right password", one(secured.url(), " User=\"viewer\" Password=\"s3cret-pw\""), "camera 0: streaming 320x180"},
      {"credentials in the URL", one(withCredentials), "camera 0: streaming 320x180"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Kit kit(camera(c.cameras));
    ASSERT_TRUE(kit.start());
    const auto line = kit.waitForLog(c.line);
    ASSERT_TRUE(line) << kit.console();
    const bool streams = c.line.find("streaming") != std::string::npos;
    EXPECT_EQ(line->level, streams ? Info : Error);
    if (!streams && c.line.find("not an RTSP URL") == std::string::npos) {
      // Retried with back-off, and the error is not repeated while it lasts.
      ASSERT_TRUE(kit.waitForLog("camera 0: reconnecting in 1 s"));
      ASSERT_TRUE(kit.waitForLog("camera 0: reconnecting in 2 s", 30s)) << kit.console();
      size_t errors = 0;
      for (const auto& l : kit.logs()) errors += l.level >= Error;
      EXPECT_EQ(errors, 1u);
    }
    // Stopped while connecting or waiting to retry: Close does not wait for either.
    EXPECT_TRUE(kit.stop().clean());
    EXPECT_EQ(kit.console().find("s3cret-pw"), std::string::npos) << kit.console();
    EXPECT_EQ(kit.console().find("wr0ng-pw"), std::string::npos) << kit.console();
  }
}

// The camera goes away for a few seconds and comes back on the same port:
// lost, reconnecting, streaming again, and the first frame after it is a key
// frame with its parameter sets.
TEST(RtspCamPI, ReconnectsWhenTheCameraComesBack) {
  std::optional<Source> source(std::in_place);
  ASSERT_FALSE(source->url().empty());
  const std::string url = source->url();
  const int port = source->port();
  Kit kit(camera(one(url)));
  ASSERT_TRUE(kit.start());
  ASSERT_TRUE(kit.waitForLog("camera 0: streaming"));
  ASSERT_TRUE(kit.next());
  source.reset();  // stopped
  ASSERT_TRUE(kit.waitForLog("camera 0: lost: "));
  ASSERT_TRUE(kit.waitForLog("camera 0: reconnecting in 1 s"));
  // A failed attempt while it is away.
  ASSERT_TRUE(kit.waitForLog("camera 0: cannot reach the camera"));
  const size_t before = kit.events().size();
  source.emplace(std::vector<std::string>{}, port);
  ASSERT_EQ(source->url(), url);
  ASSERT_TRUE(hv::test::waitUntil(
      [&] {
        size_t n = 0;
        for (const auto& l : kit.logs()) n += l.text.find("camera 0: streaming") != std::string::npos;
        return n == 2;
      },
      40s))
      << kit.console();
  ASSERT_TRUE(hv::test::waitUntil([&] { return kit.events().size() >= before + kGop; }, 20s));
  EXPECT_TRUE(kit.stop().clean());
  const auto frames = videoFrom(kit.events(), pluginIdentifier(kPluginId));
  expectWellFormed(frames);
  ASSERT_GT(frames.size(), before);
  EXPECT_EQ(frames[before].frameKind, 1) << "the first frame after the reconnection";
  const auto counts = unloadCounts(kit.console());
  ASSERT_FALSE(counts.empty()) << kit.console();
  EXPECT_EQ(std::stoul(counts[5]), 2u) << counts[0];
}

// A low-memory episode in the middle of the stream: frames the core refuses,
// and those after them up to the next key frame, are dropped, so a frame that
// follows a gap in the stream is always a key frame.
TEST(RtspCamPI, DropsUpToTheNextKeyFrameAfterTheCoreRefusesAFrame) {
  Source source;
  ASSERT_FALSE(source.url().empty());
  Kit kit(camera(one(source.url())));
  ASSERT_TRUE(kit.start());
  ASSERT_TRUE(kit.waitForLog("camera 0: streaming"));
  kit.setLowMemory(true);
  ASSERT_TRUE(kit.waitForLog("camera 0: the core throttles live video: dropping frames up to the next key frame"));
  kit.setLowMemory(false);
  const auto flowing = kit.waitForLog("camera 0: frames flow again after ");
  ASSERT_TRUE(flowing) << kit.console();
  const size_t before = kit.events().size();
  ASSERT_TRUE(hv::test::waitUntil([&] { return kit.events().size() >= before + kGop; }, 20s));
  EXPECT_TRUE(kit.stop().clean());

  const auto frames = videoFrom(kit.events(), pluginIdentifier(kPluginId));
  expectWellFormed(frames);
  size_t gaps = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    // Five frames' time apart: frames were dropped in between (a throttled
    // spell lasts at least the memory monitor's second).
    if (timeMs(frames[i]) - timeMs(frames[i - 1]) > 5000 / kFps) {
      ++gaps;
      EXPECT_EQ(frames[i].frameKind, 1) << "frame " << i << " follows a gap";
    }
  }
  EXPECT_GE(gaps, 1u);
  const auto counts = unloadCounts(kit.console());
  ASSERT_FALSE(counts.empty()) << kit.console();
  EXPECT_GT(std::stoul(counts[3]), 0u) << counts[0];
  EXPECT_EQ(std::stoul(counts[1]), std::stoul(counts[2]) + std::stoul(counts[3]) + std::stoul(counts[4])) << counts[0];
}

}  // namespace
