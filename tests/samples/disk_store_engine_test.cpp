// DiskStorePI's engine on real files, without the core: power cuts at every
// write of a short recording, the repair of damaged tails, retention under
// MaxBytes, where the answer to a span begins, and the writer queue's drops.
//
// A power cut: the store's system calls are replaced so that the recording
// stops dead at a chosen call, before or after it takes effect, and inside a
// write after every possible number of bytes (the file then holds exactly
// those bytes, or, torn, those bytes and zeros up to the full length). Every
// later call fails. The files as they stand are the disk after the cut; then
// a new store opens them, as the plugin does at the next start.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "disk_search.h"
#include "disk_writer.h"
#include "frame_queue.h"

namespace fs = std::filesystem;
using namespace diskstore;

namespace {

constexpr uint32_t kCamera = 0x350000;
constexpr uint64_t kT0 = 1'700'000'000'000;

// A fresh folder on tmpfs when there is one (thousands of small writes).
class Scratch {
public:
  Scratch() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string templ = (base / "hvcore-disk-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string folder() const { return (path_ / "recordings").string(); }
  void clear() {
    std::error_code ec;
    fs::remove_all(folder(), ec);
  }

private:
  fs::path path_;
};

// One frame of the script: its number is in its payload, whose size varies.
struct ScriptFrame {
  uint32_t number;
  uint64_t timeMs;
  bool key;
};

std::string payloadOf(uint32_t number) {
  std::string p = "#" + std::to_string(number) + ":";
  p.append(number % 5 + 1, static_cast<char>('a' + number % 26));
  return p;
}
uint32_t numberOf(const char* payload, uint32_t length) {
  const std::string p(payload, length);
  const uint32_t n = static_cast<uint32_t>(std::stoul(p.substr(1)));
  EXPECT_EQ(p, payloadOf(n)) << "frame content";
  return n;
}

// 25 frames a second, a key frame every fifth; a 5 s gap after frame `gapAfter`.
std::vector<ScriptFrame> script(uint32_t frames, uint32_t gapAfter = ~0u) {
  std::vector<ScriptFrame> s;
  uint64_t t = kT0;
  for (uint32_t n = 0; n < frames; ++n) {
    s.push_back({n, t, n % 5 == 0});
    t += 40;
    if (n == gapAfter) t += 5000;
  }
  return s;
}

std::vector<std::string> logged;
LogFn collectLog() {
  return [](int, const std::string& text) { logged.push_back(text); };
}

// Records the script as the plugin's writer does: a write, then a tick, the
// steady clock running with the frames. Returns the numbers written.
std::vector<uint32_t> record(Store& store, const std::vector<ScriptFrame>& frames, uint32_t camera = kCamera) {
  std::vector<uint32_t> written;
  for (const ScriptFrame& s : frames) {
    const std::string p = payloadOf(s.number);
    Frame f;
    f.length = static_cast<uint32_t>(p.size());
    f.timeMs = s.timeMs;
    f.kind = s.key ? 1 : 2;
    if (store.write(camera, f, p.data(), s.timeMs - kT0)) written.push_back(s.number);
    store.tick(s.timeMs - kT0);
  }
  return written;
}

// What a camera's folder holds, checked file by file: every segment starts
// with its header and a key frame and is whole to its end, and its index
// lists exactly its key frames. The frame numbers, in segment order.
std::vector<uint32_t> checkedFrames(const std::string& folder, uint32_t camera, const std::string& where) {
  std::vector<uint32_t> numbers;
  const std::string dir = cameraFolder(folder, camera);
  Catalog catalog;
  std::vector<uint64_t> starts;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() == ".seg") starts.push_back(std::stoull(name.substr(0, 13)));
      else EXPECT_TRUE(fs::exists(e.path().parent_path() / (name.substr(0, 13) + ".seg"))) << where << ": " << name;
    }
  std::sort(starts.begin(), starts.end());
  std::vector<char> chunk;
  for (uint64_t start : starts) {
    const std::string seg = segmentPath(dir, start, "seg");
    Fd fd(::open(seg.c_str(), O_RDONLY));
    unsigned char header[kSegmentHeaderBytes];
    EXPECT_TRUE(readAt(fd.get(), header, sizeof header, 0) && validSegmentHeader(header)) << where << ": " << seg;
    std::vector<IndexEntry> keys;
    std::vector<char> payload;
    bool firstIsKey = true, first = true;
    const uint64_t end = walkFrames(fd.get(), kSegmentHeaderBytes, chunk, [&](uint64_t offset, const Frame& f) {
      if (first) firstIsKey = f.key();
      first = false;
      if (f.key()) keys.push_back({f.timeMs, offset, f.length});
      payload.resize(f.length);
      EXPECT_TRUE(readAt(fd.get(), payload.data(), f.length, offset + kFrameHeaderBytes));
      numbers.push_back(numberOf(payload.data(), f.length));
    });
    EXPECT_EQ(end, fs::file_size(seg)) << where << ": " << seg << " holds more than its whole frames";
    EXPECT_FALSE(first) << where << ": " << seg << " holds no frame";
    EXPECT_TRUE(firstIsKey) << where << ": " << seg << " does not start with a key frame";
    Fd idx(::open(segmentPath(dir, start, "idx").c_str(), O_RDONLY));
    bool headerOk = false;
    uint64_t raw = 0;
    const auto entries = readIndex(idx.get(), end, headerOk, raw);
    EXPECT_TRUE(headerOk) << where;
    EXPECT_EQ(raw, entries.size()) << where << ": index entries that are not intact";
    EXPECT_EQ(entries, keys) << where << ": the index of " << seg << " is not its key frames";
    EXPECT_EQ(fs::file_size(segmentPath(dir, start, "idx")), kIndexHeaderBytes + raw * kIndexEntryBytes) << where;
  }
  return numbers;
}

// ---- the power cuts ----------------------------------------------------------
struct Cut {
  int call = -1;     // index of the call that touches the disk
  bool after = false;
  long bytes = -1;   // a write: this many of its bytes reach the file
  bool torn = false; // and zeros up to its full length
};
Cut cut;
int calls = 0;
bool powerOff = false;
std::vector<std::string> callNames;
std::vector<size_t> callBytes;  // a write's length, by call

// Counts a call; true when the power fails with it (before it, or after it
// when cut.after or cut.bytes say so). -1 EIO for every call after the cut.
enum Step { kRun, kRunThenCut, kDead };
Step enter(const char* name, size_t bytes = 0) {
  if (powerOff) return kDead;
  callNames.push_back(name);
  callBytes.push_back(bytes);
  const int index = calls++;
  if (index != cut.call) return kRun;
  if (!cut.after && cut.bytes < 0) {
    powerOff = true;
    return kDead;
  }
  return kRunThenCut;
}
template <class T>
T dead() {
  errno = EIO;
  return static_cast<T>(-1);
}
// The call took effect; then the power went, and the caller sees a failure.
template <class T>
T cutAfter(T) {
  powerOff = true;
  return dead<T>();
}

const Io kCutIo{
    [](const char* path, int flags, mode_t mode) {
      const Step s = enter((flags & O_DIRECTORY) ? "open(dir)" : "open");
      if (s == kDead) return dead<int>();
      const int fd = kSystemIo.open(path, flags, mode);
      if (s == kRunThenCut && fd >= 0) kSystemIo.close(fd);
      return s == kRunThenCut ? cutAfter(fd) : fd;
    },
    [](int fd) { return kSystemIo.close(fd); },  // changes nothing on disk
    [](int fd, const iovec* parts, int count, off_t offset) -> ssize_t {
      std::string bytes;
      for (int i = 0; i < count; ++i) bytes.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
      const Step s = enter("write", bytes.size());
      if (s == kDead) return dead<ssize_t>();
      if (s == kRunThenCut && cut.bytes >= 0) {
        const size_t total = bytes.size();
        const size_t kept = std::min(static_cast<size_t>(cut.bytes), total);
        if (kept > 0) {
          EXPECT_EQ(::pwrite(fd, bytes.data(), kept, offset), static_cast<ssize_t>(kept));
        }
        if (cut.torn) {
          struct stat st {};
          ::fstat(fd, &st);
          const off_t end = offset + static_cast<off_t>(total);
          if (st.st_size < end) {
            EXPECT_EQ(::ftruncate(fd, end), 0);
          }
        }
        powerOff = true;
        return dead<ssize_t>();
      }
      const ssize_t n = kSystemIo.pwritev(fd, parts, count, offset);
      return s == kRunThenCut ? cutAfter(n) : n;
    },
    [](int fd, void* buffer, size_t length, off_t offset) -> ssize_t {
      if (powerOff) return dead<ssize_t>();
      return kSystemIo.pread(fd, buffer, length, offset);  // reads change nothing: no cut point
    },
    [](int fd) {
      const Step s = enter("fdatasync");
      if (s == kDead) return dead<int>();
      const int r = kSystemIo.fdatasync(fd);
      return s == kRunThenCut ? cutAfter(r) : r;
    },
    [](int fd) {
      const Step s = enter("fsync");
      if (s == kDead) return dead<int>();
      const int r = kSystemIo.fsync(fd);
      return s == kRunThenCut ? cutAfter(r) : r;
    },
    [](int fd, off_t length) {
      const Step s = enter("ftruncate");
      if (s == kDead) return dead<int>();
      const int r = kSystemIo.ftruncate(fd, length);
      return s == kRunThenCut ? cutAfter(r) : r;
    },
    [](const char* path) {
      const Step s = enter("unlink");
      if (s == kDead) return dead<int>();
      const int r = kSystemIo.unlink(path);
      return s == kRunThenCut ? cutAfter(r) : r;
    },
    [](const char* path, mode_t mode) {
      const Step s = enter("mkdir");
      if (s == kDead) return dead<int>();
      const int r = kSystemIo.mkdir(path, mode);
      return s == kRunThenCut ? cutAfter(r) : r;
    },
};

struct CutRun {
  std::vector<uint32_t> written;  // frames the store said it wrote
  bool failed = false;            // the power went
};

CutRun recordWithCut(const StoreOptions& options, const std::vector<ScriptFrame>& frames,
                     const Cut& c) {
  cut = c;
  calls = 0;
  powerOff = false;
  callNames.clear();
  callBytes.clear();
  io = kCutIo;
  CutRun run;
  {
    Catalog catalog;
    Store store(options, catalog, [](int, const std::string&) {});
    if (store.open()) run.written = record(store, frames);
    store.close();
  }
  run.failed = powerOff;
  io = kSystemIo;  // the power is back
  return run;
}

TEST(DiskStoreEngine, EveryPowerCutLeavesWholeSegmentsAndAnIndexOfTheirKeyFrames) {
  Scratch scratch;
  StoreOptions options;
  options.folder = scratch.folder();
  options.segmentMs = 400;  // ten frames
  options.syncMs = 120;     // a sync every third frame
  options.maxBytes = 1100;  // about two segments: retention deletes during the recording
  // Four segments by time, one more after the gap.
  const auto frames = script(40, 24);

  // The uncut recording: every frame written, the oldest segments deleted.
  scratch.clear();
  const CutRun whole = recordWithCut(options, frames, Cut{});
  const std::vector<std::string> steps = callNames;
  const std::vector<size_t> sizes = callBytes;
  ASSERT_FALSE(whole.failed);
  ASSERT_EQ(whole.written.size(), frames.size());
  ASSERT_GT(std::count(steps.begin(), steps.end(), "unlink"), 0) << "retention never ran";
  ASSERT_GT(std::count(steps.begin(), steps.end(), "fdatasync"), 10);

  int runs = 0;
  for (int call = 0; call < static_cast<int>(steps.size()); ++call) {
    std::vector<Cut> cuts{{call, false, -1, false}, {call, true, -1, false}};
    if (steps[call] == "write")
      for (long k = 0; k < static_cast<long>(sizes[call]); ++k)
        for (bool torn : {false, true}) cuts.push_back({call, true, k, torn});
    for (const Cut& c : cuts) {
      scratch.clear();
      const CutRun run = recordWithCut(options, frames, c);
      ++runs;
      const std::string where = "cut at " + steps[call] + " #" + std::to_string(call) + (c.after ? " after" : " before") +
                                (c.bytes >= 0 ? " " + std::to_string(c.bytes) + " bytes" : "") + (c.torn ? " torn" : "");
      ASSERT_TRUE(run.failed) << where;
      {
        Catalog catalog;
        Store store(options, catalog, [](int, const std::string&) {});
        ASSERT_TRUE(store.open()) << where;
      }
      const std::vector<uint32_t> found = checkedFrames(scratch.folder(), kCamera, where);
      // Nothing reordered or missing in between; every frame written is there
      // (bar the oldest, deleted), and at most the one being written besides.
      for (size_t i = 1; i < found.size(); ++i) ASSERT_EQ(found[i], found[i - 1] + 1) << where;
      if (!run.written.empty()) {
        ASSERT_FALSE(found.empty()) << where;
        EXPECT_TRUE(found.back() == run.written.back() || found.back() == run.written.back() + 1) << where;
      } else {
        EXPECT_LE(found.size(), 1u) << where;
      }
      // A second start finds nothing more to repair.
      logged.clear();
      {
        Catalog catalog;
        Store store(options, catalog, collectLog());
        ASSERT_TRUE(store.open());
      }
      EXPECT_TRUE(logged.empty()) << where << ": " << (logged.empty() ? "" : logged[0]);
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(runs, 500);
}

// ---- repairs ------------------------------------------------------------------
// Two segments of ten frames (0-9, 10-19); key frames 0, 5, 10, 15.
StoreOptions twoSegments(const Scratch& scratch) {
  StoreOptions options;
  options.folder = scratch.folder();
  options.segmentMs = 400;
  options.syncMs = 120;
  return options;
}

std::vector<uint32_t> range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> v;
  for (uint32_t n = first; n <= last; ++n) v.push_back(n);
  return v;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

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
