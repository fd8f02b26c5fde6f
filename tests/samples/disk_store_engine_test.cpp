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

}  // namespace
