// DiskStorePI's engine on real files, without the core: the repair of damaged
// tails, retention under MaxBytes, where the answer to a span begins, the
// writer queue's drops, and a disk that fails for a while.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "disk_store_fixture.h"
#include "frame_queue.h"

using namespace disktest;

namespace {

// ---- repairs ------------------------------------------------------------------------------
TEST(DiskStoreEngine, RepairsADamagedTailAndIndexAtTheNextStart) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& seg, const std::string& idx);
    uint32_t lastFrame;  // the last frame left
    bool repaired;       // a repair is logged
  };
  const Case cases[] = {
      {"a frame cut short", [](const std::string& seg, const std::string&) {
         fs::resize_file(seg, fs::file_size(seg) - 5);
       }, 18, true},
      {"zeros after the last frame", [](const std::string& seg, const std::string&) {
         fs::resize_file(seg, fs::file_size(seg) + 100);
       }, 19, true},
      {"the last frame's last byte changed", [](const std::string& seg, const std::string&) {
         std::string bytes = readFile(seg);
         bytes.back() ^= 1;
         writeFile(seg, bytes);
       }, 18, true},
      {"a byte changed in frame 17: the frames after it go too", [](const std::string& seg, const std::string&) {
         std::string bytes = readFile(seg);
         const std::string p = payloadOf(17);
         bytes[bytes.find(p) + p.size() - 1] ^= 1;
         writeFile(seg, bytes);
       }, 16, true},
      {"an index entry past the end", [](const std::string& seg, const std::string& idx) {
         unsigned char entry[kIndexEntryBytes];
         encodeIndexEntry(entry, {kT0 + 900, fs::file_size(seg) + 10, 4});
         writeFile(idx, readFile(idx) + std::string(reinterpret_cast<char*>(entry), sizeof entry));
       }, 19, true},
      {"half an index entry", [](const std::string&, const std::string& idx) {
         writeFile(idx, readFile(idx) + std::string(10, '\x7f'));
       }, 19, true},
      {"the index gone", [](const std::string&, const std::string& idx) { fs::remove(idx); }, 19, true},
      {"the index header damaged", [](const std::string&, const std::string& idx) {
         std::string bytes = readFile(idx);
         bytes[0] = 'X';
         writeFile(idx, bytes);
       }, 19, true},
      {"nothing", [](const std::string&, const std::string&) {}, 19, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    const StoreOptions options = twoSegments(scratch);
    {
      Catalog catalog;
      Store store(options, catalog, [](int, const std::string&) {});
      ASSERT_TRUE(store.open());
      ASSERT_EQ(record(store, script(20)).size(), 20u);
    }
    const std::string dir = cameraFolder(options.folder, kCamera);
    const uint64_t last = kT0 + 400;  // the second segment's first frame
    c.damage(segmentPath(dir, last, "seg"), segmentPath(dir, last, "idx"));
    logged.clear();
    Catalog catalog;
    {
      Store store(options, catalog, collectLog());
      ASSERT_TRUE(store.open());
    }
    EXPECT_EQ(checkedFrames(options.folder, kCamera, c.name), range(0, c.lastFrame));
    EXPECT_EQ(!logged.empty() && logged[0].starts_with("repaired " + segmentPath(dir, last, "seg")), c.repaired)
        << (logged.empty() ? "" : logged[0]);
    // A search reads what the repair left, to the end.
    std::vector<uint32_t> found;
    searchSpan(catalog, options.folder, kCamera, 0, ~0ull, [&](const Frame& f, const char* payload) {
      found.push_back(numberOf(payload, f.length));
      return true;
    });
    EXPECT_EQ(found, range(0, c.lastFrame));
  }
}

// ---- retention --------------------------------------------------------------------
TEST(DiskStoreEngine, RetentionDeletesTheOldestSegmentsOfAnyCameraButNeverOneBeingWritten) {
  for (const uint64_t maxBytes : {uint64_t(2500), uint64_t(1)}) {
    SCOPED_TRACE("MaxBytes " + std::to_string(maxBytes));
    Scratch scratch;
    StoreOptions options = twoSegments(scratch);
    options.maxBytes = maxBytes;
    Catalog catalog;
    Store store(options, catalog, [](int, const std::string&) {});
    ASSERT_TRUE(store.open());
    // Two cameras, their frames interleaved in time: six segments each.
    const auto frames = script(60);
    for (const ScriptFrame& s : frames) {
      for (uint32_t camera : {kCamera, kCamera + 1}) {
        const std::string p = payloadOf(s.number);
        Frame f;
        f.length = static_cast<uint32_t>(p.size());
        f.timeMs = s.timeMs + (camera - kCamera) * 20;
        f.kind = s.key ? 1 : 2;
        ASSERT_TRUE(store.write(camera, f, p.data(), s.timeMs - kT0));
        store.tick(s.timeMs - kT0);
      }
      // What is on disk stays under the limit, the segments being written aside.
      uint64_t onDisk = 0, current = 0;
      for (uint32_t camera : {kCamera, kCamera + 1}) {
        const auto starts = catalog.segments(camera);
        ASSERT_FALSE(starts.empty()) << "the segment being written was deleted";
        const std::string dir = cameraFolder(options.folder, camera);
        for (uint64_t start : starts) {
          const uint64_t bytes = fs::file_size(segmentPath(dir, start, "seg")) + fs::file_size(segmentPath(dir, start, "idx"));
          onDisk += bytes;
          if (start == starts.back()) current += bytes;
        }
      }
      EXPECT_EQ(onDisk, catalog.totalBytes());
      EXPECT_LE(onDisk, std::max(maxBytes, current));
    }
    store.close();
    // Each camera keeps its newest frames without a hole; the two lost about as much.
    std::vector<uint32_t> kept[2];
    for (uint32_t i = 0; i < 2; ++i) {
      kept[i] = checkedFrames(options.folder, kCamera + i, "retention");
      ASSERT_FALSE(kept[i].empty());
      EXPECT_EQ(kept[i], range(kept[i].front(), 59));
    }
    EXPECT_LE(std::max(kept[0].size(), kept[1].size()) - std::min(kept[0].size(), kept[1].size()), 10u);
    if (maxBytes == 1) {
      EXPECT_EQ(kept[0], range(50, 59));
      EXPECT_EQ(kept[1], range(50, 59));
    } else {
      EXPECT_LT(kept[0].size(), 60u);
    }
    EXPECT_GT(store.counters().deleted, 0u);
  }
}

// ---- where the answer to a span begins ---------------------------------------------
// Frames 0-39 at 25 a second, a key frame every fifth, 5 s of nothing after
// frame 24; segments 0-9, 10-19, 20-24, 25-34, 35-39.
uint64_t timeOf(uint32_t n) { return kT0 + 40 * n + (n > 24 ? 5000 : 0); }

TEST(DiskStoreEngine, ASpanIsAnsweredFromTheLastKeyFrameAtOrBeforeItsStartInOrder) {
  struct Case {
    const char* name;
    uint64_t from, to;
    std::vector<uint32_t> frames;
  };
  const std::vector<Case> cases = {
      {"from the middle of a group of pictures", timeOf(7), timeOf(12), range(5, 12)},
      {"from a key frame", timeOf(15), timeOf(15), {15}},
      {"from a key frame, later", timeOf(30), timeOf(31), range(30, 31)},
      {"from the middle of a later group", timeOf(33), timeOf(36), range(30, 36)},
      {"from between two frames", timeOf(7) + 1, timeOf(8), range(5, 8)},
      {"across segments", timeOf(18), timeOf(27), range(15, 27)},
      {"from inside the gap: nothing from before it", timeOf(24) + 1000, timeOf(26), range(25, 26)},
      {"from before the recording", kT0 - 10'000, timeOf(2), range(0, 2)},
      {"the whole recording", 0, ~0ull, range(0, 39)},
      {"after the recording", timeOf(39) + 1, ~0ull, {}},
      {"before the recording", kT0 - 10'000, kT0 - 1, {}},
      {"an end before the start", timeOf(10), timeOf(5), {}},
  };
  // Once with every key frame indexed, once with the last segment (frames
  // 25-39) not indexed yet (no sync): the answer is the same, found by walking
  // the frames.
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "indexed" : "not indexed yet");
    Scratch scratch;
    StoreOptions options = twoSegments(scratch);
    if (!indexed) options.syncMs = options.segmentMs = 1'000'000;
    Catalog catalog;
    Store store(options, catalog, [](int, const std::string&) {});
    ASSERT_TRUE(store.open());
    ASSERT_EQ(record(store, script(40, 24)).size(), 40u);
    if (indexed) store.close();
    ASSERT_EQ(catalog.segments(kCamera).size(), indexed ? 5u : 2u);
    for (const Case& c : cases) {
      std::vector<uint32_t> found;
      const auto counts = searchSpan(catalog, options.folder, kCamera, c.from, c.to, [&](const Frame& f, const char* p) {
        found.push_back(numberOf(p, f.length));
        EXPECT_EQ(f.timeMs, timeOf(found.back()));
        EXPECT_EQ(f.key(), found.back() % 5 == 0);
        return true;
      });
      EXPECT_EQ(found, c.frames) << c.name;
      EXPECT_EQ(counts.frames, c.frames.size()) << c.name;
      EXPECT_FALSE(counts.damaged) << c.name;
    }
    // Another camera has nothing; a caller that stops gets no more.
    bool called = false;
    searchSpan(catalog, options.folder, kCamera + 1, 0, ~0ull, [&](const Frame&, const char*) { return called = true; });
    EXPECT_FALSE(called);
    unsigned sent = 0;
    const auto counts = searchSpan(catalog, options.folder, kCamera, 0, ~0ull, [&](const Frame&, const char*) {
      return ++sent < 3;
    });
    EXPECT_EQ(sent, 3u);
    EXPECT_TRUE(counts.stopped);
  }
}

// ---- the writer queue ----------------------------------------------------------------
TEST(DiskStoreEngine, AFullWriterQueueDropsACameraUpToItsNextKeyFrameThatFits) {
  // Room for four frames or 100 bytes. Each step offers a frame (camera A or
  // B, key or not, its bytes) or lets the writer take the oldest ('w').
  struct Step {
    char what;  // 'A', 'B': a frame of that camera; 'w': the writer takes one
    bool key;
    uint32_t bytes;
    const char* expect;  // "queued", "skipped", "drop begins", "dropped", "drop ends 3"
  };
  const std::vector<Step> steps = {
      {'A', false, 10, "skipped"},  // nothing before a camera's first key frame
      {'A', true, 10, "queued"},
      {'A', false, 10, "queued"},
      {'B', true, 10, "queued"},
      {'A', false, 10, "queued"},
      {'A', false, 10, "drop begins"},  // four frames: full
      {'B', false, 10, "drop begins"},  // each camera has its own episode
      {'w', false, 0, ""},
      {'A', false, 10, "dropped"},      // room again, but not a key frame
      {'A', true, 10, "drop ends 2"},
      {'w', false, 0, ""},
      {'A', false, 80, "drop begins"},  // 110 of 100 bytes: full by size
      {'w', false, 0, ""},
      {'w', false, 0, ""},
      {'B', true, 50, "drop ends 1"},
      {'w', false, 0, ""},
      {'w', false, 0, ""},
      {'A', true, 500, "drop ends 1"},  // alone, a frame beyond the bound still goes in
      {'A', false, 1, "drop begins"},
  };
  FrameQueue queue(4, 100);
  std::vector<uint32_t> inQueue;  // bytes of the frames queued, oldest first
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    if (s.what == 'w') {
      Queued q;
      ASSERT_EQ(queue.take(q, std::chrono::milliseconds(0)), FrameQueue::kFrame);
      ASSERT_FALSE(inQueue.empty());
      EXPECT_EQ(q.length, inQueue.front());
      inQueue.erase(inQueue.begin());
      queue.done(q.length);
      continue;
    }
    Queued q;
    q.camera = s.what == 'A' ? kCamera : kCamera + 1;
    q.length = s.bytes;
    q.kind = s.key ? 1 : 2;
    const auto v = queue.offer(q);
    std::string got = v.queued ? "queued" : v.dropBegins ? "drop begins" : "dropped";
    if (v.dropEnds) got = "drop ends " + std::to_string(v.dropped);
    if (!v.queued && !v.dropBegins && n == 1) got = "skipped";
    EXPECT_EQ(got, s.expect);
    if (v.queued) inQueue.push_back(s.bytes);
  }
  EXPECT_EQ(queue.dropped(), 2u + 1u + 1u + 1u);
  // Closing lets the writer empty the queue, then tells it to end.
  queue.close();
  Queued q;
  EXPECT_EQ(queue.take(q, std::chrono::milliseconds(0)), FrameQueue::kFrame);
  EXPECT_EQ(queue.take(q, std::chrono::milliseconds(0)), FrameQueue::kClosed);
}

// ---- a disk that fails for a while ---------------------------------------------------------
bool diskFull = false;

TEST(DiskStoreEngine, AFailedWriteDropsTheCameraUpToItsNextKeyFrameInANewSegment) {
  Scratch scratch;
  StoreOptions options = twoSegments(scratch);
  options.segmentMs = 1'000'000;
  Io full = kSystemIo;
  full.pwritev = [](int fd, const iovec* parts, int count, off_t offset) -> ssize_t {
    if (!diskFull) return kSystemIo.pwritev(fd, parts, count, offset);
    // Part of the frame reaches the disk before the error.
    EXPECT_EQ(kSystemIo.pwritev(fd, parts, 1, offset), static_cast<ssize_t>(parts[0].iov_len));
    errno = ENOSPC;
    return -1;
  };
  io = full;
  logged.clear();
  std::vector<uint32_t> written;
  {
    Catalog catalog;
    Store store(options, catalog, collectLog());
    ASSERT_TRUE(store.open());
    for (const ScriptFrame& s : script(30)) {
      diskFull = s.number == 7 || s.number == 8;
      const auto w = record(store, {s});
      written.insert(written.end(), w.begin(), w.end());
    }
    EXPECT_EQ(store.counters().failures, 1u);
  }
  io = kSystemIo;
  diskFull = false;
  std::vector<uint32_t> expected = range(0, 6);
  for (uint32_t n : range(10, 29)) expected.push_back(n);
  EXPECT_EQ(written, expected);
  EXPECT_EQ(checkedFrames(options.folder, kCamera, "disk full"), expected);
  EXPECT_EQ(fs::exists(segmentPath(cameraFolder(options.folder, kCamera), timeOf(10), "seg")), true);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].starts_with("cannot write ")) << logged[0];
  EXPECT_NE(logged[0].find("No space left on device; its video is dropped until the next key frame"), std::string::npos)
      << logged[0];
  EXPECT_TRUE(logged[1].starts_with("writing ")) << logged[1];
}

}  // namespace
