// Real video recorded end to end when things go wrong: the test camera at
// 640x360, 25 frames/s -> RtspCamPI -> the core -> DiskStorePI on disk, with
// ClipPI searching the recording through the core. Two episodes:
//  - the camera goes away for 5 s and comes back: recording resumes after a
//    hole the index shows, in a new segment that opens on a key frame;
//  - the core runs low on memory for a while: the frames RtspCamPI drops are
//    exactly a hole on disk that ends at a key frame, and a clip across it plays.
// After each, every segment reads whole to its end with DiskStorePI's own
// reader, its recovery finds nothing to mend, every group of pictures is
// whole, and what is on disk is exactly what the camera sent.
//
// The core runs in this process (RunningCore: the core's own objects, the
// plugins as real libraries, the test as its parent), not as the executable
// under hvparent as clip_test.cpp runs it: the low-memory episode comes from
// the memory monitor's own reading, switched through the test seam of the
// system readings (a core under hvparent reads only its real size, and a limit
// fixed at its start), and the clip requests go out when the recording holds
// what they ask for rather than at a time fixed in advance. Everything from
// the camera's RTSP stream to the MP4 is the shipped code.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <hvcore/ipc.h>
#include <hvcore/status.h>

#include "core/readings.h"
#include "disk_recovery.h"
#include "sample.h"
#include "support/process.h"
#include "support/running_core.h"
#include "support/test_camera.h"
#include "support/text_match.h"
#include "support/wait_until.h"

// GLib keeps the quark block it outgrows (see rtspcam_kit_test.cpp).
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace {

namespace fs = std::filesystem;
using hv::test::nalTypes;
using namespace std::chrono_literals;
using namespace hv::core;

constexpr int kFps = 25;
constexpr int kGop = 25;                     // a key frame a second
constexpr uint32_t kCamera = 0x00350000;     // RtspCamPI's camera 0
constexpr uint64_t kFrameGapMs = 5000 / kFps;  // five frames' time: frames are missing in between

// The memory monitor's reading: the real resident size, or over any limit
// while the test says so.
std::atomic<bool> lowMemory{false};
unsigned switchedResident() { return lowMemory.load() ? UINT_MAX : getHeapAlloc(); }

// Polls `done` a few times a second: the camera, its encoder and the core
// share two cores with the test.
template <class Pred>
bool eventually(Pred done, std::chrono::seconds limit) {
  return hv::test::waitUntil(
      [&] {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
        return false;
      },
      limit);
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The test camera at 640x360 and the tests' rate, on a port of its own (or the given one).
class Source : public hv::test::TestCamera {
public:
  explicit Source(int port = 0)
      : TestCamera(RTSP_TEST_SOURCE,
                   {"--width", "640", "--height", "360", "--fps", std::to_string(kFps), "--gop", std::to_string(kGop)},
                   port) {}
};

// One frame on disk, in recording order.
struct Stored {
  uint64_t segment;  // its segment's first frame time (the file's name)
  uint64_t timeMs;
  uint8_t kind;
  std::string payload;
  bool key() const { return kind == 1; }
};

std::vector<uint64_t> segmentStarts(const std::string& cameraDir) {
  std::vector<uint64_t> starts;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cameraDir, ec))
    if (e.path().extension() == ".seg") starts.push_back(std::stoull(e.path().stem().string()));
  std::sort(starts.begin(), starts.end());
  return starts;
}

// The camera's whole frames on disk so far, read as DiskStorePI's searches
// read them (a segment being written ends at its first frame that is not whole).
std::vector<Stored> recorded(const std::string& folder) {
  using namespace diskstore;
  std::vector<Stored> frames;
  const std::string dir = cameraFolder(folder, kCamera);
  std::vector<char> chunk;
  for (const uint64_t start : segmentStarts(dir)) {
    Fd fd(::open(segmentPath(dir, start, "seg").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    walkFrames(fd.get(), kSegmentHeaderBytes, chunk, [&](uint64_t offset, const Frame& f) {
      std::string payload(f.length, '\0');
      readAt(fd.get(), payload.data(), f.length, offset + kFrameHeaderBytes);
      frames.push_back({start, f.timeMs, f.kind, std::move(payload)});
    });
  }
  return frames;
}

// The camera's recording after the core has stopped, checked file by file
// with DiskStorePI's own reader and recovery: each segment has its header,
// starts with a key frame and is whole to its end; its index lists exactly
// its key frames; the repair at the next start would find nothing to mend.
// Every frame is one access unit: a key frame has SPS and PPS before its IDR
// slice, no other frame has an IDR slice. Times never go back.
std::vector<Stored> checkedRecording(const std::string& folder) {
  using namespace diskstore;
  const std::string dir = cameraFolder(folder, kCamera);
  std::vector<Stored> frames;
  std::vector<char> chunk;
  const auto starts = segmentStarts(dir);
  EXPECT_FALSE(starts.empty()) << "nothing recorded in " << dir;
  for (const uint64_t start : starts) {
    const std::string seg = segmentPath(dir, start, "seg");
    SCOPED_TRACE(seg);
    {
      Fd fd(::open(seg.c_str(), O_RDONLY | O_CLOEXEC));
      unsigned char header[kSegmentHeaderBytes];
      if (!readAt(fd.get(), header, sizeof header, 0) || !validSegmentHeader(header)) {
        ADD_FAILURE() << "no segment header";
        continue;
      }
      EXPECT_EQ(get32(header + 8), kCamera);
      EXPECT_EQ(get64(header + 16), start) << "the name and the header name the first frame's time";
      std::vector<IndexEntry> keys;
      const size_t first = frames.size();
      const uint64_t end = walkFrames(fd.get(), kSegmentHeaderBytes, chunk, [&](uint64_t offset, const Frame& f) {
        if (f.key()) keys.push_back({f.timeMs, offset, f.length});
        std::string payload(f.length, '\0');
        EXPECT_TRUE(readAt(fd.get(), payload.data(), f.length, offset + kFrameHeaderBytes));
        EXPECT_EQ(f.type, 1);
        frames.push_back({start, f.timeMs, f.kind, std::move(payload)});
      });
      EXPECT_EQ(end, fs::file_size(seg)) << "a frame that is not whole";
      if (frames.size() == first) {
        ADD_FAILURE() << "a segment without a frame";
        continue;
      }
      EXPECT_TRUE(frames[first].key()) << "a segment that does not open on a key frame";
      EXPECT_EQ(frames[first].timeMs, start);
      Fd idx(::open(segmentPath(dir, start, "idx").c_str(), O_RDONLY | O_CLOEXEC));
      bool headerOk = false;
      uint64_t raw = 0;
      EXPECT_EQ(readIndex(idx.get(), end, headerOk, raw), keys) << "the index is not the segment's key frames";
      EXPECT_TRUE(headerOk);
      EXPECT_EQ(raw, keys.size());
    }
    const Recovered r = recoverSegment(dir, kCamera, start);
    EXPECT_TRUE(r.kept && !r.failed);
    EXPECT_EQ(r.cutBytes + r.droppedEntries + r.addedEntries, 0u) << "the repair found something to mend";
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto types = nalTypes(frames[i].payload);
    auto at = [&](int type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
    const bool idr = at(5) < long(types.size());
    EXPECT_EQ(frames[i].kind, idr ? 1 : 2) << "frame " << i;
    if (idr) {
      EXPECT_TRUE(at(7) < at(5) && at(8) < at(5)) << "frame " << i << ": SPS and PPS before the IDR slice";
    }
    if (i > 0) {
      EXPECT_GE(frames[i].timeMs, frames[i - 1].timeMs) << "frame " << i;
    }
  }
  return frames;
}

// The holes in a recording: indexes of the frames that follow more than
// `longerThanMs` without a frame.
std::vector<size_t> holes(const std::vector<Stored>& frames, uint64_t longerThanMs) {
  std::vector<size_t> after;
  for (size_t i = 1; i < frames.size(); ++i)
    if (frames[i].timeMs - frames[i - 1].timeMs > longerThanMs) after.push_back(i);
  return after;
}

// No group of pictures with a hole in it: a frame after missing frames is a
// key frame, and a group that runs on to the next key frame without a hole
// holds the encoder's whole group. A group cut short by a hole is a prefix.
void expectWholeGroups(const std::vector<Stored>& frames) {
  const auto gaps = holes(frames, kFrameGapMs);
  for (size_t i : gaps) {
    EXPECT_TRUE(frames[i].key()) << "frame " << i << " follows a hole but is no key frame";
  }
  size_t groupStart = 0;
  for (size_t i = 1; i <= frames.size(); ++i) {
    if (i < frames.size() && !frames[i].key()) continue;
    const size_t size = i - groupStart;
    const bool cut = i == frames.size() || std::find(gaps.begin(), gaps.end(), i) != gaps.end();
    if (cut) {
      EXPECT_LE(size, size_t(kGop)) << "the group at frame " << groupStart;
    } else {
      EXPECT_EQ(size, size_t(kGop)) << "the group at frame " << groupStart;
    }
    groupStart = i;
  }
}

// RtspCamPI's counts for camera 0 at Unload: received, sent, dropped, refused, connections.
std::vector<uint64_t> cameraCounts(const std::string& console) {
  const auto m = hv::test::firstMatch(
      console,
      R"(RtspCamPI: camera 0: (\d+) frames received, (\d+) sent, (\d+) dropped, (\d+) refused; (\d+) connections)");
  std::vector<uint64_t> counts;
  for (size_t i = 1; i < m.size(); ++i) counts.push_back(std::stoull(m[i]));
  return counts;
}

class RecordingEndToEnd : public RunningCore {
protected:
  void SetUp() override {
    RunningCore::SetUp();
    if (player.missing())
      GTEST_SKIP() << "gst-discoverer-1.0 or gst-launch-1.0 is missing: tools/deps.sh gstreamer installs them";
    // Over any real size, so that only the switch makes the core throttle.
    systemReadings = realReadings();
    systemReadings.forcedLimit = UINT_MAX - 1ull;
    systemReadings.residentBytes = &switchedResident;
    lowMemory = false;
    for (const char* lib : {LIB_RTSPCAMPI, LIB_DISKSTOREPI, LIB_CLIPPI})
      install(fs::path(lib).filename().string(), lib);
  }
  void TearDown() override {
    RunningCore::TearDown();
    systemReadings = realReadings();
  }

  // Starts the core recording the camera at `url` (with the default jitter
  // buffer, which a loaded machine needs so that no late frame is lost): a new
  // segment every 4 s, synced five times a second.
  void startRecording(const std::string& url) {
    write("RtspCamPI.xml", "<RtspCamPI Url=\"" + url + "\"/>");
    write("DiskStorePI.xml", "<DiskStorePI SegmentSeconds=\"4\" SyncMs=\"200\"/>");
    start({});
  }
  void write(const std::string& name, const std::string& xml) {
    std::ofstream(workDir.path() / name) << "<?xml version=\"1.0\"?>\n" << xml << "\n";
  }
  std::string folder() const { return (workDir.path() / "recordings").string(); }

  // Waits until the disk holds `count` frames after `afterMs`.
  bool recordedAfter(uint64_t afterMs, size_t count, std::chrono::seconds limit = 30s) {
    return eventually(
        [&] {
          const auto frames = recorded(folder());
          const auto after = [&](const Stored& f) { return f.timeMs > afterMs; };
          return size_t(std::count_if(frames.begin(), frames.end(), after)) >= count;
        },
        limit);
  }

  // Asks ClipPI, as the parent does, for camera 0 from `fromMs` to `toMs`; the
  // clip's path and its frame count once it is written.
  std::pair<fs::path, uint64_t> clip(uint64_t fromMs, uint64_t toMs) {
    const std::string body = "0 " + std::to_string(fromMs) + " " + std::to_string(toMs);
    const IpcHeader h{static_cast<uint32_t>(kIpcHeaderSize + body.size()), ipcReplyTag(sample::kClipPluginId),
                      sample::kClipRequestKind, 0};
    std::string packet(reinterpret_cast<const char*>(&h), sizeof h);
    packet += body;
    EXPECT_EQ(::write(parent, packet.data(), packet.size()), ssize_t(packet.size()));
    // Its last line for the request, whichever it is.
    const auto said = [&] {
      const std::string out = console();
      for (const char* last : {"ClipPI: wrote ", ": nothing written", " failed: ", "no storage answered"})
        if (out.find(last) != std::string::npos) return true;
      return false;
    };
    EXPECT_TRUE(eventually(said, 40s)) << console();
    const auto m = hv::test::firstMatch(console(), R"(ClipPI: wrote (\S+\.mp4): (\d+) frames)");
    if (m.empty()) return {};
    return {workDir.path() / m[1], std::stoull(m[2])};
  }

  // What a player makes of the clip: H.264 that decodes without an error.
  void expectPlays(const fs::path& mp4) const {
    player.discover(mp4);
    player.decodes(mp4);
  }

  const hv::test::Player player;
};

// The frames a search of [fromMs, toMs] answers when fromMs is a key frame's
// time: those from it to the last at or before toMs.
uint64_t framesIn(const std::vector<Stored>& frames, uint64_t fromMs, uint64_t toMs) {
  return std::count_if(frames.begin(), frames.end(),
                       [&](const Stored& f) { return f.timeMs >= fromMs && f.timeMs <= toMs; });
}

// The camera is stopped while it is recorded and started again on the same
// port 5 s later: RtspCamPI says it lost the camera and found it again once
// each, the recording resumes on a key frame in a new segment, the index
// shows the hole, and a search across the hole finds the frames after it.
TEST_F(RecordingEndToEnd, ACameraThatGoesAwayForFiveSecondsIsRecordedAgainWithTheHoleInTheIndex) {
  std::optional<Source> source(std::in_place);
  ASSERT_FALSE(source->url().empty());
  const std::string url = source->url();
  const int port = source->port();
  startRecording(url);
  ASSERT_TRUE(eventually([&] { return console().find("camera 0: streaming 640x360") != std::string::npos; }, 30s))
      << console();
  ASSERT_TRUE(recordedAfter(0, 3 * kGop)) << console();

  const auto away = std::chrono::steady_clock::now();
  source.reset();
  ASSERT_TRUE(eventually([&] { return console().find("camera 0: lost: ") != std::string::npos; }, 20s)) << console();
  std::this_thread::sleep_until(away + 5s);  // the outage itself
  source.emplace(port);
  ASSERT_EQ(source->url(), url);
  // The attempts come 1, 3, 7, 15, 31 s after the loss: one after the camera is back.
  ASSERT_TRUE(eventually([&] { return occurrences(console(), "camera 0: streaming 640x360") == 2; }, 45s)) << console();
  const auto outageMs =
      uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - away).count());
  const std::vector<Stored> before = recorded(folder());
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(recordedAfter(before.back().timeMs, 3 * kGop)) << console();

  // A clip from a key frame before the hole to the newest frame after it.
  auto frames = recorded(folder());
  const auto hole = holes(frames, 3000);
  ASSERT_EQ(hole.size(), 1u);
  size_t from = hole[0] - 1;
  while (!frames[from].key()) --from;
  const uint64_t fromMs = frames[from].timeMs, toMs = frames.back().timeMs;
  const auto [mp4, clipFrames] = clip(fromMs, toMs);
  stop();
  source->stop();
  const std::string out = console();

  frames = checkedRecording(folder());
  expectWholeGroups(frames);
  // One hole: the outage and the reconnection's back-off, no longer than the
  // test saw the camera away, give or take the first group of pictures and
  // the pipeline's delay. The first frame after it is a key frame that opens
  // a segment (more than 3 s without a frame begins a new one).
  const auto gaps = holes(frames, 3000);
  ASSERT_EQ(gaps.size(), 1u) << out;
  const Stored &last = frames[gaps[0] - 1], &back = frames[gaps[0]];
  EXPECT_GE(back.timeMs - last.timeMs, 5000u);
  EXPECT_LE(back.timeMs - last.timeMs, outageMs + 3000) << out;
  EXPECT_TRUE(back.key());
  EXPECT_EQ(back.segment, back.timeMs) << "the frame after the hole opens a segment";
  EXPECT_GE(frames.size() - gaps[0], size_t(3 * kGop)) << "recorded after the camera came back";
  // The index alone shows the hole: no key frame listed inside it, and its
  // entries on either side are as far apart.
  std::vector<uint64_t> indexed;
  for (const uint64_t start : segmentStarts(diskstore::cameraFolder(folder(), kCamera))) {
    diskstore::Fd idx(::open(diskstore::segmentPath(diskstore::cameraFolder(folder(), kCamera), start, "idx").c_str(),
                             O_RDONLY | O_CLOEXEC));
    bool ok = false;
    uint64_t raw = 0;
    for (const auto& e : diskstore::readIndex(idx.get(), UINT64_MAX, ok, raw)) indexed.push_back(e.timeMs);
  }
  EXPECT_TRUE(std::none_of(indexed.begin(), indexed.end(),
                           [&](uint64_t t) { return t > last.timeMs && t < back.timeMs; }));
  EXPECT_NE(std::find(indexed.begin(), indexed.end(), back.timeMs), indexed.end());
  uint64_t widest = 0;
  for (size_t i = 1; i < indexed.size(); ++i) widest = std::max(widest, indexed[i] - indexed[i - 1]);
  EXPECT_GE(widest, back.timeMs - last.timeMs);
  // What the camera sent is what is on disk, every frame of it.
  const auto counts = cameraCounts(out);
  ASSERT_EQ(counts.size(), 5u) << out;
  EXPECT_EQ(counts[1], frames.size()) << out;
  EXPECT_EQ(counts[4], 2u) << "connections";

  // Each state change said once: lost, the first retry, the failed attempt
  // while it was away, and streaming again.
  EXPECT_EQ(occurrences(out, "RtspCamPI: camera 0: lost: "), 1u) << out;
  EXPECT_EQ(occurrences(out, "RtspCamPI: camera 0: reconnecting in 1 s"), 1u) << out;
  EXPECT_EQ(occurrences(out, "RtspCamPI: camera 0: cannot reach the camera"), 1u) << out;
  EXPECT_EQ(occurrences(out, "RtspCamPI: camera 0: streaming 640x360 at 25 fps"), 2u) << out;

  // The search through the core found the frames on both sides of the hole,
  // and the clip across it plays.
  EXPECT_EQ(clipFrames, framesIn(frames, fromMs, toMs)) << out;
  ASSERT_TRUE(fs::exists(mp4)) << out;
  expectPlays(mp4);
}

// The core refuses live video for a while: RtspCamPI drops up to the next key
// frame, so the frames missing on disk are a hole that ends at a key frame,
// as long as what it dropped; and a clip across the episode plays.
TEST_F(RecordingEndToEnd, ALowMemoryEpisodeLeavesAHoleThatEndsAtAKeyFrameAndAClipThatPlays) {
  Source source;
  ASSERT_FALSE(source.url().empty());
  startRecording(source.url());
  ASSERT_TRUE(eventually([&] { return console().find("camera 0: streaming 640x360") != std::string::npos; }, 30s))
      << console();
  ASSERT_TRUE(recordedAfter(0, 3 * kGop)) << console();

  // Over as soon as the core has refused a key frame too: only the frames
  // RtspCamPI sends reach the core, and while it waits for a key frame it
  // sends none.
  CoreStatus status{};
  status.size = sizeof status;
  lowMemory = true;
  ASSERT_TRUE(eventually(
      [&] {
        HvCoreStatus(&status);
        return status.throttledVideo >= 2;
      },
      20s))
      << console();
  lowMemory = false;
  ASSERT_TRUE(
      eventually([&] { return console().find("camera 0: frames flow again after ") != std::string::npos; }, 20s))
      << console();
  auto frames = recorded(folder());
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(recordedAfter(frames.back().timeMs, 2 * kGop)) << console();

  // A clip from a key frame a second or more before the hole to the newest frame.
  frames = recorded(folder());
  const auto hole = holes(frames, kFrameGapMs);
  ASSERT_FALSE(hole.empty()) << console();
  size_t from = hole[0] > size_t(kGop) ? hole[0] - kGop : 0;
  while (!frames[from].key()) --from;
  const uint64_t fromMs = frames[from].timeMs, toMs = frames.back().timeMs;
  const auto [mp4, clipFrames] = clip(fromMs, toMs);
  stop();
  HvCoreStatus(&status);
  const std::string out = console();

  frames = checkedRecording(folder());
  expectWholeGroups(frames);
  const auto gaps = holes(frames, kFrameGapMs);
  ASSERT_EQ(gaps.size(), 1u) << out;
  EXPECT_TRUE(frames[gaps[0]].key());
  // The episode, counted by the core and by the camera: every frame the core
  // refused, and those after it up to the next key frame, are missing from the
  // disk, and only those: the hole is as long as the frames dropped.
  const auto flowing = hv::test::firstMatch(out, R"(RtspCamPI: camera 0: frames flow again after (\d+) dropped)");
  ASSERT_FALSE(flowing.empty()) << out;
  const uint64_t dropped = std::stoull(flowing[1]);
  EXPECT_EQ(occurrences(out, "camera 0: the core throttles live video: dropping frames up to the next key frame"), 1u)
      << out;
  EXPECT_GE(status.throttledVideo, 2u);
  EXPECT_GT(dropped, status.throttledVideo) << "frames after a refused one were dropped too";
  const double holeFrames = double(frames[gaps[0]].timeMs - frames[gaps[0] - 1].timeMs) * kFps / 1000.0 - 1;
  EXPECT_NEAR(holeFrames, double(dropped), 2.0 + 0.1 * double(dropped)) << out;
  const auto counts = cameraCounts(out);
  ASSERT_EQ(counts.size(), 5u) << out;
  EXPECT_EQ(counts[1], frames.size()) << out;

  EXPECT_EQ(clipFrames, framesIn(frames, fromMs, toMs)) << out;
  ASSERT_TRUE(fs::exists(mp4)) << out;
  expectPlays(mp4);
}

}  // namespace
