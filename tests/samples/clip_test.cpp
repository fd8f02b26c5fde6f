// Real video end to end: the test camera at 640x360, 25 frames/s -> RtspCamPI
// -> a real core under hvparent -> DiskStorePI on disk -> a clip of 10 s asked
// with hvparent --clip -> ClipPI -> an MP4 that GStreamer's own tools read as
// H.264 of 10 s (within one group of pictures) and decode without an error.
// The same run asks for a span with no video and sends a request that is not
// one: each gets its clear line and leaves no file. StorePI records the same
// video in memory and answers the same searches: the clip is DiskStorePI's
// whole answer all the same.
// Then the status page: the camera's still picture made by ClipPI, and its
// clip button, which only the page itself may press.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_client.h"
#include "support/process.h"
#include "support/test_camera.h"
#include "support/text_match.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;
using hv::test::Process;
using namespace std::chrono_literals;

// GLib keeps the quark block it outgrows, which a leak checker reports once
// per process (see rtspcam_kit_test.cpp); the core started here gets the same
// rule through LSAN_OPTIONS.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace {

constexpr int kGop = 25;  // one key frame a second at 25 frames/s

class Folder {
public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "hvclip-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const std::string& relative, const std::string& text) const {
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative) << text;
  }

private:
  fs::path path_;
};

using hv::test::Player;

// A core's folder with the test camera's chain: RtspCamPI, DiskStorePI,
// ClipPI, StorePI beside them, and `more` plugins; the test camera running.
struct Rig {
  Folder dir;
  std::optional<hv::test::TestCamera> source;

  // Empty when set up; otherwise what failed.
  std::string start(std::initializer_list<const char*> more = {}) {
    fs::copy_file(HVCORE_EXE, dir.path() / "hvcore");
    fs::create_directories(dir.path() / "plugins");
    std::vector<const char*> libs{LIB_RTSPCAMPI, LIB_DISKSTOREPI, LIB_CLIPPI, LIB_STOREPI};
    libs.insert(libs.end(), more);
    for (const char* lib : libs) fs::copy_file(lib, dir.path() / "plugins" / fs::path(lib).filename());
    dir.write("scripts/get_id.sh", "#!/bin/sh\necho " + std::string(64, 'a') + "\n");
    fs::permissions(dir.path() / "scripts/get_id.sh", fs::perms::owner_all);
    dir.write("lsan.supp", "leak:libglib-2.0.so\n");
    ::setenv("LSAN_OPTIONS", ("suppressions=" + (dir.path() / "lsan.supp").string()).c_str(), 1);

    source.emplace(RTSP_TEST_SOURCE,
                   std::vector<std::string>{"--width", "640", "--height", "360", "--fps", "25", "--gop",
                                            std::to_string(kGop)});
    const std::string url = source->url();
    if (url.empty()) return "no test camera: " + source->seen();
    dir.write("RtspCamPI.xml", "<?xml version=\"1.0\"?>\n<RtspCamPI Url=\"" + url + "\" LatencyMs=\"50\"/>\n");
    // The core at Debug: its report of references never given back is printed.
    dir.write("core.xml", "<?xml version=\"1.0\"?>\n<hDVR><Modules><Module ID=\"-2147483648\">"
                          "<Plugin ID=\"-2147483648\" LogLevel=\"0\"/></Module></Modules></hDVR>\n");
    dir.write("DiskStorePI.xml", "<?xml version=\"1.0\"?>\n<DiskStorePI SegmentSeconds=\"4\" SyncMs=\"200\"/>\n");
    return {};
  }
};

TEST(ClipEndToEnd, TenSecondsOfRecordedVideoBecomeAnMp4APlayerOpens) {
  const Player player;
  if (player.missing())
    GTEST_SKIP() << "gst-discoverer-1.0 or gst-launch-1.0 is missing: tools/deps.sh gstreamer installs them";
  Rig rig;
  ASSERT_EQ(rig.start(), "");
  const Folder& dir = rig.dir;

  // The span ends a second back, so that it is on disk when asked for; the
  // requests come 18 s after the start, so a camera slow to connect on a
  // loaded machine (up to 7 s) still has the whole span recorded.
  Process core({HVPARENT_EXE, "--clip", "0", "-11s", "-1s", "--clip", "00350000", "1000", "2000", "--clip", "cam0",
                "-5s", "now", "--clip-after", "18", (dir.path() / "hvcore").string()},
               dir.path());
  const bool wrote = core.waitFor("ClipPI: wrote ", 55s);
  core.waitFor("ClipPI: bad clip request", 10s);
  ::kill(core.pid(), SIGINT);
  const std::string out = core.all(30s);
  EXPECT_EQ(core.exitCode(30s), 0) << out;
  ASSERT_TRUE(wrote) << out;

  // ClipPI kept every result until copied: all of them were given back.
  EXPECT_EQ(out.find("refblks: "), std::string::npos) << out;
  EXPECT_EQ(out.find("event reference(s)"), std::string::npos) << out;

  // The other two requests: each its own clear line.
  EXPECT_NE(out.find("ClipPI: no video for camera 00350000 from 1970-01-01T00:00:01.000Z to "
                     "1970-01-01T00:00:02.000Z: nothing written"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ClipPI: bad clip request \"cam0 -5s now\": \"cam0\" is neither a camera index nor a deviceId"),
            std::string::npos)
      << out;

  const auto m = hv::test::firstMatch(out, R"(ClipPI: wrote (\S+\.mp4): (\d+) frames, ([0-9.]+) s)");
  ASSERT_FALSE(m.empty()) << out;
  const fs::path clip = dir.path() / m[1];
  ASSERT_TRUE(fs::exists(clip)) << clip;
  EXPECT_EQ(fs::path(m[1]).filename().string().rfind("00350000_", 0), 0u) << m[1];
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(clip.parent_path())) files.push_back(e.path());
  EXPECT_EQ(files.size(), 1u) << "only the clip, no .part left behind";

  // What a player sees: H.264, 10 s within one group of pictures, every frame decoding.
  EXPECT_LE(std::fabs(player.seconds(clip) - 10.0), kGop / 25.0 + 0.1);
  player.decodes(clip);
  // Told as an alarm too, which StorePI lists.
  EXPECT_NE(out.find("<Alarm Type=\"ClipWritten\" Source=\"ClipPI\" Camera=\"00350000\" File=\"" +
                     fs::path(m[1]).filename().string() + "\""),
            std::string::npos)
      << out;
}

// A request on a connection of its own: the status line and the body.
std::pair<std::string, std::string> request(unsigned short port, const std::string& head) {
  hv::test::Client c(port);
  if (!c.connected()) return {};
  c.send(head + "Connection: close\r\n\r\n");
  const std::string answer = c.readToEnd(5000ms);
  const auto body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return {answer, ""};
  return {answer.substr(0, answer.find("\r\n")), answer.substr(body + 4)};
}

// A JPEG's size from its frame header (SOF0..SOF2); 0x0 when there is none.
std::pair<unsigned, unsigned> jpegSize(const std::string& jpeg) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  if (jpeg.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return {0, 0};
  for (size_t at = 2; at + 9 < jpeg.size() && byte(at) == 0xFF;) {
    const unsigned marker = byte(at + 1), length = byte(at + 2) << 8 | byte(at + 3);
    if (marker >= 0xC0 && marker <= 0xC2)
      return {byte(at + 7) << 8 | byte(at + 8), byte(at + 5) << 8 | byte(at + 6)};
    at += 2 + length;
  }
  return {0, 0};
}

TEST(ClipEndToEnd, TheStatusPageShowsEachCamerasStillAndAsksForItsLastThirtySeconds) {
  const Player player;
  if (player.missing())
    GTEST_SKIP() << "gst-discoverer-1.0 or gst-launch-1.0 is missing: tools/deps.sh gstreamer installs them";
  Rig rig;
  ASSERT_EQ(rig.start({LIB_STATUSPI}), "");
  const Folder& dir = rig.dir;
  dir.write("StatusPI.xml", "<?xml version=\"1.0\"?>\n<StatusPI Port=\"0\"/>\n");
  dir.write("ClipPI.xml", "<?xml version=\"1.0\"?>\n<ClipPI StillSeconds=\"1\"/>\n");
  Process core({HVPARENT_EXE, (dir.path() / "hvcore").string()}, dir.path());
  ASSERT_TRUE(core.waitFor("StatusPI: status page at http://127.0.0.1:", 30s) && core.waitFor("/\n", 10s))
      << core.seen();
  const auto p = hv::test::firstMatch(core.seen(), R"(status page at http://127\.0\.0\.1:(\d+)/)");
  ASSERT_FALSE(p.empty()) << core.seen();
  const auto port = static_cast<unsigned short>(std::stoul(p[1]));

  // The camera's still: named in the feed, a JPEG 320 pixels wide of the
  // 640x360 picture, renewed as the camera goes on.
  std::string feed;
  ASSERT_TRUE(hv::test::waitUntil(
      [&] { return (feed = hv::test::httpGet(port, "/feed")).find("\"camera\":\"00350000\"") != std::string::npos; },
      30s))
      << feed << core.seen();
  const auto t = hv::test::firstMatch(feed, R"("camera":"00350000","time":(\d+),"width":320,"height":180)");
  ASSERT_FALSE(t.empty()) << feed;
  const std::string still = hv::test::httpGet(port, "/still?camera=00350000");
  EXPECT_EQ(jpegSize(still), std::make_pair(320u, 180u)) << still.size() << " bytes";
  EXPECT_TRUE(hv::test::waitUntil(
      [&] {
        const auto later =
            hv::test::firstMatch(hv::test::httpGet(port, "/feed"), R"("camera":"00350000","time":(\d+))");
        return !later.empty() && std::stoull(later[1]) > std::stoull(t[1]);
      },
      15s));
  EXPECT_EQ(request(port, "GET /still?camera=00350001 HTTP/1.1\r\nHost: localhost\r\n").first,
            "HTTP/1.1 404 Not Found");

  // The clip button: refused without the page's own header, from another
  // origin, or by a name that is not loopback; taken from the page.
  struct Case {
    const char* head;
    const char* status;
  } cases[] = {
      {"POST /clip?camera=00350000 HTTP/1.1\r\nHost: localhost\r\n", "HTTP/1.1 403 Forbidden"},
      {"POST /clip?camera=00350000 HTTP/1.1\r\nHost: localhost\r\nX-StatusPI: clip\r\nOrigin: http://elsewhere\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"POST /clip?camera=00350000 HTTP/1.1\r\nHost: rebound.example:80\r\nX-StatusPI: clip\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"GET /clip?camera=00350000 HTTP/1.1\r\nHost: localhost\r\nX-StatusPI: clip\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"POST /clip?camera=00350001 HTTP/1.1\r\nHost: localhost\r\nX-StatusPI: clip\r\n", "HTTP/1.1 404 Not Found"},
  };
  for (const Case& c : cases) EXPECT_EQ(request(port, c.head).first, c.status) << c.head;
  EXPECT_EQ(core.seen().find("ClipPI: clip of"), std::string::npos) << core.seen();

  // Once 12 s are recorded, the page's own request: its last 30 s are what
  // there is, from the first key frame on.
  ASSERT_TRUE(hv::test::waitUntil([&] { return fs::exists(dir.path() / "recordings" / "00350000"); }, 30s));
  std::this_thread::sleep_for(12s);  // the recording the clip is made of, not a wait for an outcome
  const auto [status, said] =
      request(port, "POST /clip?camera=00350000 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nX-StatusPI: clip\r\nOrigin: http://127.0.0.1:" + std::to_string(port) +
                        "\r\nSec-Fetch-Site: same-origin\r\n");
  EXPECT_EQ(status, "HTTP/1.1 202 Accepted") << said;
  EXPECT_NE(said.find("asked for a clip of camera 00350000, the last 30 s"), std::string::npos) << said;
  const bool wrote = core.waitFor("ClipPI: wrote ", 40s);
  ::kill(core.pid(), SIGINT);
  const std::string out = core.all(30s);
  EXPECT_EQ(core.exitCode(30s), 0) << out;
  ASSERT_TRUE(wrote) << out;
  EXPECT_NE(out.find("StorePI: alarm from 34: <Alarm Type=\"ClipRequest\" Source=\"StatusPI\" Camera=\"00350000\""),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("refblks: "), std::string::npos) << out;
  EXPECT_EQ(out.find("event reference(s)"), std::string::npos) << out;

  const auto m = hv::test::firstMatch(out, R"(ClipPI: wrote (\S+\.mp4): (\d+) frames, ([0-9.]+) s)");
  ASSERT_FALSE(m.empty()) << out;
  const double seconds = player.seconds(dir.path() / m[1]);
  EXPECT_GE(seconds, 11.0);
  EXPECT_LE(seconds, 30.0);
  player.decodes(dir.path() / m[1]);
}

}  // namespace
