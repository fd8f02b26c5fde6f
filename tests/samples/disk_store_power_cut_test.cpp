// DiskStorePI's engine against power cuts: the store's system calls are
// replaced so that a short recording stops dead at a chosen call, before or
// after it takes effect, and inside a write after every possible number of
// bytes (the file then holds exactly those bytes, or, torn, those bytes and
// zeros up to the full length). Every later call fails. The files as they
// stand are the disk after the cut; then a new store opens them, as the
// plugin does at the next start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "disk_store_fixture.h"

using namespace disktest;

namespace {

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

// Counts a call and says how it goes: it runs; it runs and the power fails
// right after it (or within it, as cut.bytes says); or the power is off
// already (or fails just before it), and it answers -1 with EIO.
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
