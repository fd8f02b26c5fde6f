// Real video end to end: the test camera at 640x360, 25 frames/s -> RtspCamPI
// -> a real core under hvparent -> DiskStorePI on disk -> a clip of 10 s asked
// with hvparent --clip -> ClipPI -> an MP4 that GStreamer's own tools read as
// H.264 of 10 s (within one group of pictures) and decode without an error.
// The same run asks for a span with no video and sends a request that is not
// one: each gets its clear line and leaves no file.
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
#include <vector>

#include "support/process.h"
#include "support/text_match.h"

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

// Runs a command to its end; its exit status and everything it printed.
std::pair<int, std::string> runTool(const std::vector<std::string>& args) {
  Process p(args);
  std::string out = p.all(60s);
  return {p.exitCode(60s), out};
}

TEST(ClipEndToEnd, TenSecondsOfRecordedVideoBecomeAnMp4APlayerOpens) {
  const std::string discoverer = hv::test::onPath("gst-discoverer-1.0").value_or(""),
                    launcher = hv::test::onPath("gst-launch-1.0").value_or("");
  if (discoverer.empty() || launcher.empty())
    GTEST_SKIP() << "gst-discoverer-1.0 or gst-launch-1.0 is missing: tools/deps.sh gstreamer installs them";
  Folder dir;
  fs::copy_file(HVCORE_EXE, dir.path() / "hvcore");
  fs::create_directories(dir.path() / "plugins");
  for (const char* lib : {LIB_RTSPCAMPI, LIB_DISKSTOREPI, LIB_CLIPPI})
    fs::copy_file(lib, dir.path() / "plugins" / fs::path(lib).filename());
  dir.write("scripts/get_id.sh", "#!/bin/sh\necho " + std::string(64, 'a') + "\n");
  fs::permissions(dir.path() / "scripts/get_id.sh", fs::perms::owner_all);
  dir.write("lsan.supp", "leak:libglib-2.0.so\n");
  ::setenv("LSAN_OPTIONS", ("suppressions=" + (dir.path() / "lsan.supp").string()).c_str(), 1);

  Process source({RTSP_TEST_SOURCE, "--port", "0", "--width", "640", "--height", "360", "--fps", "25", "--gop",
                  std::to_string(kGop)});
  ASSERT_TRUE(source.waitFor("rtsp://", 30s) && source.waitFor("\n", 30s)) << source.seen();
  const std::string& said = source.seen();
  const size_t at = said.find("rtsp://");
  const std::string url = said.substr(at, said.find('\n', at) - at);
  dir.write("RtspCamPI.xml", "<?xml version=\"1.0\"?>\n<RtspCamPI Url=\"" + url + "\" LatencyMs=\"50\"/>\n");
  // The core at Debug: its report of references never given back is printed.
  dir.write("core.xml", "<?xml version=\"1.0\"?>\n<hDVR><Modules><Module ID=\"-2147483648\">"
                        "<Plugin ID=\"-2147483648\" LogLevel=\"0\"/></Module></Modules></hDVR>\n");
  dir.write("DiskStorePI.xml", "<?xml version=\"1.0\"?>\n<DiskStorePI SegmentSeconds=\"4\" SyncMs=\"200\"/>\n");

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
  ::kill(source.pid(), SIGTERM);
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

  // What a player sees: H.264, 10 s within one group of pictures.
  const auto [discovered, info] = runTool({discoverer, "-v", clip.string()});
  EXPECT_EQ(discovered, 0) << info;
  EXPECT_NE(info.find("H.264"), std::string::npos) << info;
  const auto d = hv::test::firstMatch(info, R"(Duration: (\d+):(\d+):([0-9.]+))");
  ASSERT_FALSE(d.empty()) << info;
  const double seconds = std::stod(d[1]) * 3600 + std::stod(d[2]) * 60 + std::stod(d[3]);
  EXPECT_LE(std::fabs(seconds - 10.0), kGop / 25.0 + 0.1) << info;

  // And every frame decodes: gst-launch ends with an error status on any
  // error message.
  const auto [decoded, log] = runTool({launcher, "-q", "filesrc", "location=" + clip.string(), "!", "qtdemux",
                                       "!", "h264parse", "!", "avdec_h264", "!", "fakesink"});
  EXPECT_EQ(decoded, 0) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

}  // namespace
