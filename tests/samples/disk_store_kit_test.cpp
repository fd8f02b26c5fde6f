// DiskStorePI under the test kit, as its author would test it: live video in,
// segment files on disk cut at key frames, searches answered from disk (from
// the last key frame at or before the span, in order, one at a time, to a
// cancel), cameras kept apart, and a torn tail repaired at the next start.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <hvcore/testkit.h>

#include "disk_recovery.h"
#include "sample.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;
using namespace hv::core;
using hv::testkit::Event;
using hv::testkit::Kit;
using hv::testkit::Millis;
using hv::testkit::Record;

namespace {

constexpr unsigned kCamA = 0x35, kCamB = 0x3A;  // the senders' plugin ids: their video's deviceIds
constexpr uint64_t kT0 = 1'700'000'000'000;

uint64_t timeOf(uint32_t n) { return kT0 + 40 * n; }  // 25 frames a second

std::string payloadOf(unsigned camera, uint32_t n) {
  return "cam" + std::to_string(camera) + " #" + std::to_string(n) + " " + std::string(100 + n % 50, 'x');
}

// Frame n of a camera: a key frame every tenth.
Record frame(unsigned camera, uint32_t n) {
  Record r = Record::video(payloadOf(camera, n), camera);
  r.timeSec = static_cast<uint32_t>(timeOf(n) / 1000);
  r.timeMs = static_cast<uint16_t>(timeOf(n) % 1000);
  r.frameKind = n % 10 == 0 ? 1 : 2;
  return r;
}

Record span(uint32_t deviceId, uint64_t fromMs, uint64_t toMs) {
  const sample::SpanRequest s{sample::kSpanMagic, deviceId, fromMs, toMs};
  Record r;
  r.type = kVideo;
  r.flags = 0;
  r.payload.assign(reinterpret_cast<const char*>(&s), sizeof s);
  return r;
}

class DiskStorePI : public ::testing::Test {
protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "hvcore-diskstore-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root = templ;
    folder = (root / "recordings").string();
  }
  void TearDown() override {
    kit.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void start(unsigned segmentSeconds = 1) {
    hv::testkit::Options o;
    o.plugin = LIB_DISKSTOREPI;
    o.settings = "<DiskStorePI Folder=\"" + folder + "\" SegmentSeconds=\"" + std::to_string(segmentSeconds) +
                 "\" SyncMs=\"50\"/>";
    kit = std::make_unique<Kit>(o);
    ASSERT_TRUE(kit->start());
  }

  void send(unsigned camera, uint32_t first, uint32_t last) {
    for (uint32_t n = first; n <= last; ++n) ASSERT_EQ(kit->send(frame(camera, n)), kQueued);
  }

  std::string cameraDir(unsigned camera) const { return diskstore::cameraFolder(folder, pluginIdentifier(camera)); }

  // The frames on disk for a camera, segment by segment: the first bytes of
  // each payload ("cam53 #7").
  std::vector<std::vector<std::string>> onDisk(unsigned camera) const {
    std::vector<std::vector<std::string>> segments;
    std::vector<fs::path> files;
    if (fs::is_directory(cameraDir(camera)))
      for (const auto& e : fs::directory_iterator(cameraDir(camera)))
        if (e.path().extension() == ".seg") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<char> chunk;
    for (const auto& file : files) {
      diskstore::Fd fd(::open(file.c_str(), O_RDONLY));
      auto& frames = segments.emplace_back();
      diskstore::walkFrames(fd.get(), diskstore::kSegmentHeaderBytes, chunk, [&](uint64_t offset, const diskstore::Frame& f) {
        std::string p(std::min<uint32_t>(f.length, 40), '\0');
        diskstore::readAt(fd.get(), p.data(), p.size(), offset + diskstore::kFrameHeaderBytes);
        frames.push_back(p.substr(0, p.find(' ', 6)) + (f.key() ? " key" : ""));
      });
    }
    return segments;
  }
  size_t framesOnDisk(unsigned camera) const {
    size_t n = 0;
    for (const auto& s : onDisk(camera)) n += s.size();
    return n;
  }

  // The search's results, each given back before the next comes, up to the end marker.
  std::vector<Event> results(const Record& request) {
    auto all = kit->search(request).collect([](const Event& e) { return e.payload.empty(); });
    EXPECT_TRUE(!all.empty() && all.back().payload.empty()) << "no end marker";
    for (const auto& e : all) {
      EXPECT_EQ(e.type, kVideo);
      EXPECT_EQ(e.flags, kStored);
      EXPECT_EQ(e.from(), 0x36u);
    }
    return all;
  }

  fs::path root;
  std::string folder;
  std::unique_ptr<Kit> kit;
};

TEST_F(DiskStorePI, RecordsSegmentsCutAtKeyFramesAndAnswersASpanFromDisk) {
  start();
  // A frame before the first key frame is not recorded: a segment starts with one.
  ASSERT_EQ(kit->send(frame(kCamA, 997)), kQueued);
  send(kCamA, 0, 59);
  ASSERT_TRUE(hv::test::waitUntil([&] { return framesOnDisk(kCamA) == 60; }, std::chrono::seconds(20)));
  // A new segment at the first key frame a second or more after the start (frame 30, 1.2 s).
  const auto segments = onDisk(kCamA);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].front(), "cam53 #0 key");
  EXPECT_EQ(segments[0].back(), "cam53 #29");
  EXPECT_EQ(segments[1].front(), "cam53 #30 key");
  EXPECT_EQ(segments[1].back(), "cam53 #59");

  // A request that names no camera is StorePI's kind: not answered here.
  kit->search(span(0, 0, ~0ull));
  // From the key frame before the span's start (40) to its end, in order.
  const auto found = results(span(pluginIdentifier(kCamA), timeOf(45), timeOf(52)));
  ASSERT_EQ(found.size(), 14u);
  for (uint32_t i = 0; i < 13; ++i) {
    const uint32_t n = 40 + i;
    EXPECT_EQ(found[i].payload, payloadOf(kCamA, n));
    EXPECT_EQ(uint64_t(found[i].timeSec) * 1000 + found[i].timeMs, timeOf(n));
    EXPECT_EQ(found[i].frameKind, n % 10 == 0 ? 1 : 2);
  }
  EXPECT_EQ(found.back().param, 13);

  EXPECT_TRUE(kit->stop().clean());  // every kept frame given back, once
  EXPECT_TRUE(kit->waitForLog("wrote 60 frames"));
  EXPECT_TRUE(kit->waitForLog("answered 1 searches with 13 frames"));
}

TEST_F(DiskStorePI, KeepsTwoCamerasApart) {
  start();
  for (uint32_t n = 0; n < 20; ++n) {
    ASSERT_EQ(kit->send(frame(kCamA, n)), kQueued);
    ASSERT_EQ(kit->send(frame(kCamB, n)), kQueued);
  }
  ASSERT_TRUE(hv::test::waitUntil([&] { return framesOnDisk(kCamA) == 20 && framesOnDisk(kCamB) == 20; },
                                  std::chrono::seconds(20)));
  for (const unsigned camera : {kCamA, kCamB}) {
    const auto found = results(span(pluginIdentifier(camera), timeOf(12), timeOf(15)));
    ASSERT_EQ(found.size(), 7u);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(found[i].payload, payloadOf(camera, 10 + i));
  }
  // A camera never seen: only the end marker.
  const auto none = results(span(pluginIdentifier(0x3B), 0, ~0ull));
  EXPECT_EQ(none.size(), 1u);
  EXPECT_TRUE(kit->stop().clean());
}

// The core admits a result only once the asker has released the one before,
// so the storage reads a frame at a time and stops soon after a cancel.
TEST_F(DiskStorePI, ACancelledSearchStopsReadingFromDisk) {
  start();
  send(kCamA, 0, 99);
  ASSERT_TRUE(hv::test::waitUntil([&] { return framesOnDisk(kCamA) == 100; }, std::chrono::seconds(20)));
  auto search = kit->search(span(pluginIdentifier(kCamA), 0, ~0ull));
  auto first = search.next();
  auto second = search.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->payload, payloadOf(kCamA, 1));
  search.cancel();
  search.release();
  // At most the frame already waiting for admission follows.
  auto line = kit->waitForLog("stopped (cancelled)");
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->text.find(": 2 frames") != std::string::npos || line->text.find(": 3 frames") != std::string::npos)
      << line->text;
  EXPECT_TRUE(kit->stop().clean());
}

TEST_F(DiskStorePI, ANewStartRepairsATornTailAndRecordsOn) {
  start(60);
  send(kCamA, 0, 19);
  ASSERT_TRUE(hv::test::waitUntil([&] { return framesOnDisk(kCamA) == 20; }, std::chrono::seconds(20)));
  EXPECT_TRUE(kit->stop().clean());
  kit.reset();

  // The power went in the middle of a frame: its first bytes are there.
  const fs::path seg = diskstore::segmentPath(cameraDir(kCamA), timeOf(0), "seg");
  ASSERT_TRUE(fs::exists(seg));
  const uint64_t whole = fs::file_size(seg);
  std::ofstream(seg, std::ios::binary | std::ios::app) << std::string("HVFR\x40\0\0\0", 8) << "half a frame";
  start(60);
  EXPECT_TRUE(kit->waitForLog("repaired " + seg.string() + ": cut a torn tail of 20 bytes"));
  EXPECT_EQ(fs::file_size(seg), whole);
  EXPECT_TRUE(kit->waitForLog("1 cameras, 1 segments"));

  // Recording goes on in a new segment; a search reads across both, in order.
  send(kCamA, 200, 219);
  ASSERT_TRUE(hv::test::waitUntil([&] { return framesOnDisk(kCamA) == 40; }, std::chrono::seconds(20)));
  const auto found = results(span(pluginIdentifier(kCamA), timeOf(15), timeOf(205)));
  ASSERT_EQ(found.size(), 17u);
  EXPECT_EQ(found.front().payload, payloadOf(kCamA, 10));
  EXPECT_EQ(found[9].payload, payloadOf(kCamA, 19));
  EXPECT_EQ(found[10].payload, payloadOf(kCamA, 200));
  EXPECT_EQ(found[15].payload, payloadOf(kCamA, 205));
  EXPECT_TRUE(kit->stop().clean());
}

}  // namespace
